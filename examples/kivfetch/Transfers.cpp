/*
 * Keeps the transfers of one run in a vector, starts each through kivHttp's blocking or queued
 * calls, and prints a report as each one ends. Start appends a Transfer and, for a queued one,
 * passes its vector index as the callback's int. OnComplete routes that index through the
 * file-level `current` pointer to Complete and Finish, which read the status, headers and body or
 * file size, free the response and report. Wait runs the message loop until no transfer is
 * Running, ticking every 100 ms to cancel on a deadline, sample download sizes and redraw
 * progress. Print erases the live progress block before each line and redraws it after, so reports
 * stay above it.
 */
#include "Transfers.h"

#include <cstdio>
#include <filesystem>

#include "Loop.h"
#include "Reason.h"

namespace {

constexpr int kTickMs = 100;             // progress refresh: ten times a second
constexpr int kPlainProgressMs = 1000;   // without a terminal: a line a second
// A preview stops once its quoted text exceeds this many characters.
constexpr std::size_t kPreviewChars = 60;
// Each progress line is cut to this width so that it takes one terminal row, keeping drawnLines_
// equal to the rows EraseProgress moves up.
constexpr std::size_t kProgressWidth = 78;

// Callbacks carry an int of ours, not a pointer: the set being waited for.
TransferSet* current = nullptr;

// When no set is current or the index is negative, nobody will take the response, so it is freed
// here; otherwise Complete takes ownership.
void KIV_CALL OnComplete(kivHttpResponse* response, int index) {
    if (current != nullptr && index >= 0) {
        current->Complete(static_cast<std::size_t>(index), response);
    } else {
        kivFreeHttp(response);
    }
}

// Negative when `to` comes before `from`.
long long MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The error_code overload does not throw: a missing file, such as a download not yet created,
// reads as 0.
long long FileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

// The body in quotes when it is short printable text; empty otherwise.
std::string Preview(const char* body, long long length) {
    if (body == nullptr || length == 0) return {};
    std::string quoted = "\"";
    for (long long i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            quoted += static_cast<char>(c);
        } else {
            return {};  // binary, or text we would not print faithfully
        }
        if (quoted.size() > kPreviewChars) {
            return quoted + "\"...";
        }
    }
    return quoted + "\"";
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Get: return "GET";
        case Kind::Post: return "POST";
        case Kind::Download: return "download";
    }
    return "?";
}

// A blocking transfer has no library id, so it shows as "[blocking GET]"; a queued one shows as
// "[GET #3]".
std::string Label(const Transfer& t) {
    if (t.sync) return std::string("[blocking ") + KindName(t.kind) + "]";
    return std::string("[") + KindName(t.kind) + " #" + std::to_string(t.id) + "]";
}

// A header that did not come back is shown as "-".
std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

// Uses the file name only, with the size and smoothed rate from the latest SampleProgress, as in "
// [download #2] alpha.bin: 1.5 MiB, 2.4 MiB/s".
std::string ProgressLine(const Transfer& t, const char* suffix) {
    std::string line = "  " + Label(t) + " " +
                       std::filesystem::path(t.path).filename().string() + ": " +
                       HumanBytes(static_cast<double>(t.seenBytes)) + suffix + ", " +
                       HumanBytes(t.rate) + "/s";
    if (line.size() > kProgressWidth) line.resize(kProgressWidth);
    return line;
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TiB. For example, 3145728 becomes
// 3.0 and prints "3.0 MiB", while 1023 prints "1023 B" with no decimals. Larger values stay in
// TiB.
std::string HumanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string FileNameFor(const std::string& url) {
    std::string rest = url;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest.erase(0, scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!safe) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "index.html";
    return name;
}

// Makes this set the target of every callback; a set constructed later takes that over.
TransferSet::TransferSet(bool live) : live_(live) { current = this; }

// Clears the pointer only if it is still this set, so destroying an older set does not detach a
// newer one.
TransferSet::~TransferSet() {
    if (current == this) current = nullptr;
}

std::size_t TransferSet::Get(const std::string& url, bool sync) {
    Transfer t;
    t.kind = Kind::Get;
    t.sync = sync;
    t.url = url;
    return Start(std::move(t));
}

std::size_t TransferSet::Post(const std::string& url, const std::string& data, bool sync) {
    Transfer t;
    t.kind = Kind::Post;
    t.sync = sync;
    t.url = url;
    t.data = data;
    return Start(std::move(t));
}

std::size_t TransferSet::Download(const std::string& url, const std::string& path, bool sync) {
    Transfer t;
    t.kind = Kind::Download;
    t.sync = sync;
    t.url = url;
    t.path = path;
    return Start(std::move(t));
}

// The index is the transfer's position in the vector and travels to the library as the callback's
// int. `t` refers into the vector, so it is used only within this call, before another push can
// move the elements. seenAt starts equal to `started`, so the first progress sample measures from
// the start.
std::size_t TransferSet::Start(Transfer transfer) {
    const std::size_t index = transfers_.size();
    transfers_.push_back(std::move(transfer));
    Transfer& t = transfers_.back();
    t.started = t.seenAt = Clock::now();
    const char* url = t.url.c_str();
    const int length = static_cast<int>(t.data.size());

    // Finish runs before Start returns, so a blocking transfer is never Running and Wait does not
    // wait for it.
    if (t.sync) {
        kivHttpResponse* response = nullptr;
        switch (t.kind) {
            case Kind::Get: response = kivSyncGet(url); break;
            case Kind::Post: response = kivSyncPost(url, t.data.data(), length); break;
            case Kind::Download: response = kivSyncDownload(url, t.path.c_str()); break;
        }
        Finish(t, response);
        return index;
    }

    const int user = static_cast<int>(index);
    switch (t.kind) {
        case Kind::Get: t.id = kivAsyncGet(url, OnComplete, user); break;
        case Kind::Post: t.id = kivAsyncPost(url, t.data.data(), length, OnComplete, user); break;
        case Kind::Download: t.id = kivAsyncDownload(url, t.path.c_str(), OnComplete, user); break;
    }
    // A transfer refused this way is Failed without a reason from the trace, and Wait does not
    // wait for it.
    if (t.id == 0) {  // only when the library is not started
        t.outcome = Outcome::Failed;
        Print(Label(t) + " " + t.url + "\n    not started: kivHttpStartup has not been called");
    }
    return index;
}

// An index this set never handed out, for example from a transfer of another set, is freed and
// ignored.
void TransferSet::Complete(std::size_t index, kivHttpResponse* response) {
    if (index >= transfers_.size()) {
        kivFreeHttp(response);
        return;
    }
    Finish(transfers_[index], response);
}

// Reads the status, headers and body before freeing the response. The trace is consulted only
// afterwards, and only for a failure, using the id the library assigned.
void TransferSet::Finish(Transfer& t, kivHttpResponse* response) {
    t.ms = MsBetween(t.started, Clock::now());
    t.status = kivGetHttpCode(response);
    // A transfer that got no HTTP response still completes, with status 0.
    t.outcome = t.status != 0 ? Outcome::Response : Outcome::Failed;
    if (const char* type = kivGetHttpHeader(response, "Content-Type")) t.contentType = type;
    if (const char* length = kivGetHttpHeader(response, "Content-Length")) t.contentLength = length;
    if (t.kind == Kind::Download) {
        t.bytes = FileSize(t.path);  // the body is in the file
    } else {
        t.bytes = kivGetHttpBodyLen(response);
        t.preview = Preview(kivGetHttpBody(response), t.bytes);
    }
    kivFreeHttp(response);
    // The library wrote its line before the response came back.
    if (t.outcome == Outcome::Failed) t.reason = FailureReason(t.sync, t.kind == Kind::Download, t.id);
    Report(t);
}

// Builds a two-line report: the label and URL, then the outcome with its details.
void TransferSet::Report(const Transfer& t) {
    std::string text = Label(t) + " " + t.url;
    if (t.kind == Kind::Download) text += " -> " + t.path;
    text += "\n    ";
    const std::string after = std::to_string(t.ms) + " ms";
    switch (t.outcome) {
        case Outcome::Response:
            text += std::to_string(t.status) + ", " + HumanBytes(static_cast<double>(t.bytes)) +
                    " in " + after;
            // The rate is shown only when it is meaningful and ms is not zero, which rules out
            // division by zero. For example, 3145728 bytes in 1250 ms gives 2.4 MiB/s.
            if (t.kind == Kind::Download && t.ms > 0 && t.bytes >= 64 * 1024) {
                text += " (" + HumanBytes(t.bytes * 1000.0 / t.ms) + "/s)";
            }
            text += "; Content-Type: " + OrDash(t.contentType) +
                    "; Content-Length: " + OrDash(t.contentLength);
            if (!t.preview.empty()) text += "\n    body: " + t.preview;
            break;
        case Outcome::Failed:
            text += "failed after " + after;
            if (!t.reason.empty()) {
                text += ": " + t.reason;
            } else {
                text += ": no HTTP response (could not resolve host, connection refused, "
                        "timed out, or malformed URL)";
            }
            break;
        case Outcome::Cancelled:
            text += "cancelled after " + after;
            if (t.kind == Kind::Download) {
                text += " (the cancel call returned in " + std::to_string(t.cancelCallMs) +
                        " ms); " +
                        (t.bytes > 0 ? HumanBytes(static_cast<double>(t.bytes)) + " kept in the file"
                                     : std::string("no body had arrived"));
            } else {
                text += "; no callback will come";
            }
            break;
        case Outcome::Running:
            break;
    }
    Print(text);
}

// Erasing first and redrawing after keeps every printed line above the live progress block.
void TransferSet::Print(const std::string& text) {
    EraseProgress();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    DrawProgress();
}

std::size_t TransferSet::Running() const {
    std::size_t running = 0;
    for (const Transfer& t : transfers_) {
        if (t.outcome == Outcome::Running) ++running;
    }
    return running;
}

bool TransferSet::AnyFailed() const {
    for (const Transfer& t : transfers_) {
        if (t.outcome == Outcome::Failed) return true;
    }
    return false;
}

// The tick cancels at most once, using the `cancelled` flag; with the default of -1 it never
// cancels. Without a terminal, it prints each running download's line at most once every
// kPlainProgressMs. After the loop the progress block is erased and stdout flushed.
void TransferSet::Wait(int cancelAfterMs) {
    const Clock::time_point start = Clock::now();
    bool cancelled = false;
    lastPlainProgress_ = start;
    RunMessageLoop([this] { return Running() == 0; },
                   [&] {
                       const Clock::time_point now = Clock::now();
                       if (cancelAfterMs >= 0 && !cancelled &&
                           MsBetween(start, now) >= cancelAfterMs) {
                           cancelled = true;
                           CancelRunning();
                       }
                       SampleProgress();
                       if (live_) {
                           EraseProgress();
                           DrawProgress();
                       } else if (MsBetween(lastPlainProgress_, now) >= kPlainProgressMs) {
                           lastPlainProgress_ = now;
                           for (const Transfer& t : transfers_) {
                               if (t.outcome == Outcome::Running && t.kind == Kind::Download) {
                                   std::puts(ProgressLine(t, " so far").c_str());
                               }
                           }
                       }
                   },
                   kTickMs);
    EraseProgress();
    std::fflush(stdout);
}

// Marking each transfer Cancelled leaves Running() at zero, which is what lets Wait's loop end
// without waiting for callbacks.
void TransferSet::CancelRunning() {
    for (Transfer& t : transfers_) {
        if (t.outcome != Outcome::Running) continue;
        if (t.kind == Kind::Download) {
            // Waits for the download's thread, which stops its transfer at once.
            const Clock::time_point before = Clock::now();
            kivAsyncCancelDownload(t.id);
            t.cancelCallMs = MsBetween(before, Clock::now());
            t.bytes = FileSize(t.path);
        } else {
            kivAsyncCancel(t.id);  // returns at once; the request will not call back
        }
        t.outcome = Outcome::Cancelled;
        t.ms = MsBetween(t.started, Clock::now());
        Report(t);
    }
}

// The raw rate is the file's growth since the last sample, divided by the elapsed seconds; no
// elapsed time means no sample. Until the file has bytes the raw rate is used as is. After that it
// is blended 60% old and 40% new: 2.0 MiB/s before and 2.5 MiB/s now give 2.2 MiB/s.
void TransferSet::SampleProgress() {
    const Clock::time_point now = Clock::now();
    for (Transfer& t : transfers_) {
        if (t.outcome != Outcome::Running || t.kind != Kind::Download) continue;
        const double seconds = std::chrono::duration<double>(now - t.seenAt).count();
        if (seconds <= 0) continue;
        const long long size = FileSize(t.path);
        const double rate = static_cast<double>(size - t.seenBytes) / seconds;
        t.rate = t.seenBytes == 0 ? rate : 0.6 * t.rate + 0.4 * rate;
        t.seenBytes = size;
        t.seenAt = now;
    }
}

// Counts the lines it draws so that EraseProgress moves up exactly that many. Without a terminal
// it draws nothing, the count stays 0 and erasing does nothing.
void TransferSet::DrawProgress() {
    if (!live_) return;
    for (const Transfer& t : transfers_) {
        if (t.outcome == Outcome::Running && t.kind == Kind::Download) {
            std::puts(ProgressLine(t, "").c_str());
            ++drawnLines_;
        }
    }
    std::fflush(stdout);
}

void TransferSet::EraseProgress() {
    if (drawnLines_ == 0) return;
    // Up to the first progress line, then clear to the end of the screen.
    std::printf("\x1b[%dA\x1b[J", drawnLines_);
    // Resetting the count makes a second erase without a draw in between a no-op.
    drawnLines_ = 0;
}
