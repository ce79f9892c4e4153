/*
 * Gives kivfetch a readable cause for a failed transfer by reading kivHttp's logfmt trace.
 * TraceForReasons must run first: it either adopts a trace file named in KIVHTTP_TRACE or creates
 * a temporary one and sets the variable. Until it has, the path stays empty and FailureReason
 * returns an empty string. FailureReason then parses each line with Fields and keeps the last
 * "transfer" event whose kind, and id for queued transfers, match. The global traceFile carries
 * the path between them and deletes only a file made here when it is destroyed.
 */
#include "Reason.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace {

// The file kivfetch reads the trace from, and whether it made it itself.
struct TraceFile {
    std::string path;
    bool ours = false;
    // Runs at static destruction. The error_code overload keeps a missing file from throwing.
    ~TraceFile() {
        if (ours) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
} traceFile;

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// key=value pairs of one logfmt line; quoted values unescaped.
std::map<std::string, std::string> Fields(const std::string& line) {
    // A repeated key keeps its last value. For example, `event=transfer kind="queued" id=7` yields
    // event, kind and id, with the quotes gone.
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos) break;
        const std::string key = line.substr(at, equals - at);
        std::string value;
        at = equals + 1;
        if (at < line.size() && line[at] == '"') {
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) {
                    const char next = line[++at];
                    // \n, \r and \t become control characters; any other escaped character, such
                    // as a quote or a backslash, stands for itself.
                    value += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
                } else {
                    value += line[at];
                }
            }
            // Steps past the closing quote. If the quote was never closed, the value runs to the
            // line's end.
            ++at;
        } else {
            const std::size_t end = line.find(' ', at);
            value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? line.size() : end;
        }
        fields[key] = value;
    }
    return fields;
}

}  // namespace

void TraceForReasons() {
    const char* set = std::getenv("KIVHTTP_TRACE");
    // "stderr" and "debugger" name no file, so the path stays empty and no reasons are found. A
    // named file is read but, with ours false, never deleted.
    if (set != nullptr && *set != '\0') {
        const std::string value = set;
        if (value != "stderr" && value != "debugger") traceFile.path = value;
        return;
    }
    std::error_code error;
    const auto dir = std::filesystem::temp_directory_path(error);
    // Without a temporary directory, tracing stays off.
    if (error) return;
    std::random_device random;
    // The random number keeps concurrent runs from sharing one file.
    traceFile.path = (dir / ("kivfetch-trace-" + std::to_string(random()) + ".log")).string();
    traceFile.ours = true;
    SetVariable("KIVHTTP_TRACE", traceFile.path);
}

std::string FailureReason(bool sync, bool download, int id) {
    if (traceFile.path.empty()) return {};
    std::ifstream in(traceFile.path, std::ios::binary);
    std::map<std::string, std::string> last;
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> fields = Fields(line);
        if (fields["event"] != "transfer") continue;
        const std::string& kind = fields["kind"];
        // Blocking kinds match regardless of id. Queued kinds and downloads must also have an id
        // equal to the text of `id`, so 42 matches only id=42.
        const bool match = sync ? kind == (download ? "blocking-download" : "blocking")
                                : kind == (download ? "download" : "queued") &&
                                      fields["id"] == std::to_string(id);
        // A later matching line replaces an earlier one, so the newest transfer wins.
        if (match) last = std::move(fields);
    }
    if (last.empty()) return {};
    std::string why = last["curl_name"];
    if (!last["detail"].empty()) why += ": " + last["detail"];
    // With curl_name=A, detail=B and reason=C, the result is "refused by kivHttp (C); A: B".
    if (!last["reason"].empty()) why = "refused by kivHttp (" + last["reason"] + "); " + why;
    return why;
}
