// Reads kivHttp.dll's version resource back the way Windows' file
// properties do (GetFileVersionInfo, VerQueryValue) and checks it against
// the version in kivHttp.h. Exit code 0 when they agree.
//
//   kivhttp_version.exe [path-to-kivHttp.dll]     (default kivHttp.dll)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivHttp.h"

namespace {

// Check adds to this count, and main's exit code is 0 only when it stays 0.
int failures = 0;

// Prints one ok or FAIL line and never stops the run, so a single run reports every mismatch.
void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// A string of the resource's US English, Unicode block; empty when missing.
std::string Text(std::vector<char>& info, const char* name) {
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    char* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
        return std::string();
    }
    // strnlen stops at the first NUL within length, so a length that counts the terminator is
    // trimmed. For "1.2.3" with length 6 the result is "1.2.3".
    return std::string(value, strnlen(value, length));
}

}  // namespace

int main(int argc, char** argv) {
    const char* dll = argc > 1 ? argv[1] : "kivHttp.dll";
    DWORD ignored = 0;
    // A size of 0 means no resource could be found, and nothing further can be read.
    const DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
    Check(size != 0, std::string("a version resource in ") + dll);
    if (size == 0) return 1;
    std::vector<char> info(size);
    Check(GetFileVersionInfoA(dll, 0, size, info.data()) != FALSE, "the resource reads");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path "\\" yields the fixed VS_FIXEDFILEINFO block, and the length check makes sure
    // all of its fields lie inside the returned data.
    const bool haveFixed =
        VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) &&
        fixed != nullptr && length >= sizeof *fixed;
    Check(haveFixed, "the fixed part is there");
    if (!haveFixed) return 1;
    Check(fixed->dwSignature == VS_FFI_SIGNATURE, "its signature");

    // expected is "major.minor.patch", for example "1.2.3".
    const std::string expected = std::to_string(KIV_HTTP_VERSION_MAJOR) + "." +
                                 std::to_string(KIV_HTTP_VERSION_MINOR) + "." +
                                 std::to_string(KIV_HTTP_VERSION_PATCH);
    Check(expected == KIV_HTTP_VERSION_STRING,
          "kivHttp.h: KIV_HTTP_VERSION_STRING " KIV_HTTP_VERSION_STRING " is " + expected);
    // The packed number gives two decimal digits each to minor and patch, so 1.2.3 must be 10203.
    Check(KIV_HTTP_VERSION == KIV_HTTP_VERSION_MAJOR * 10000 + KIV_HTTP_VERSION_MINOR * 100 +
                                  KIV_HTTP_VERSION_PATCH,
          "kivHttp.h: KIV_HTTP_VERSION is " + std::to_string(KIV_HTTP_VERSION));

    const auto numbers = [](DWORD ms, DWORD ls) {
        return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
               std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
    };
    const std::string file = numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    const std::string product = numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    // The fourth number of both binary versions must be 0, while the text fields below must match
    // the three-part string exactly.
    Check(file == expected + ".0", "file version " + file + " is the header's " + expected);
    Check(product == expected + ".0", "product version " + product + " is the header's " + expected);
    Check(fixed->dwFileType == VFT_DLL, "file type: a DLL");

    const std::string fileText = Text(info, "FileVersion");
    const std::string productText = Text(info, "ProductVersion");
    Check(fileText == KIV_HTTP_VERSION_STRING, "FileVersion text \"" + fileText + "\"");
    Check(productText == KIV_HTTP_VERSION_STRING, "ProductVersion text \"" + productText + "\"");
    Check(Text(info, "ProductName") == "kivHttp", "ProductName \"" + Text(info, "ProductName") + "\"");
    Check(Text(info, "OriginalFilename") == "kivHttp.dll",
          "OriginalFilename \"" + Text(info, "OriginalFilename") + "\"");
    Check(!Text(info, "FileDescription").empty(),
          "FileDescription \"" + Text(info, "FileDescription") + "\"");
    Check(Text(info, "LegalCopyright").find("Copyright") == 0,
          "LegalCopyright \"" + Text(info, "LegalCopyright") + "\"");

    std::printf("%s\n", failures == 0 ? "kivHttp.dll version resource: all checks passed"
                                      : "kivHttp.dll version resource: FAILED");
    return failures == 0 ? 0 : 1;
}
