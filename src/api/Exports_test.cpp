#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#ifndef KIV_LIBRARY_FILE
#error "KIV_LIBRARY_FILE names the built library"
#endif

namespace {

// Every dynamic symbol the library defines, as the dynamic linker sees them.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // The version node (KIVHTTP_1) is an absolute symbol of its own;
        // names carry their version after '@'.
        if (fields >> address >> type >> name && type != "A") {
            names.insert(name.substr(0, name.find('@')));
        }
    }
    pclose(pipe);
    return names;
}

TEST(Exports, LibraryDefinesExactlyTheSeventeenFunctions) {
    const std::set<std::string> expected = {
        "kivAsyncCancel",  "kivAsyncCancelDownload", "kivAsyncDownload", "kivAsyncGet",
        "kivAsyncPost",    "kivAsyncPostFile",       "kivFreeHttp",      "kivGetHttpBody",
        "kivGetHttpBodyLen", "kivGetHttpCode",       "kivGetHttpHeader", "kivHttpCleanup",
        "kivHttpStartup",  "kivSyncDownload",        "kivSyncGet",       "kivSyncPost",
        "kivSyncPostFile"};
    EXPECT_EQ(DefinedDynamicSymbols(KIV_LIBRARY_FILE), expected);
}

}  // namespace
