// kivhttp_window: an ordinary Win32 program with a window, as the library's
// users write them. A URL field, buttons for GET, POST, download and
// cancel, a button that opens a modal message box, and a list with one row
// per transfer: kind, URL, status, bytes, a progress bar for downloads, how
// long the callback took to arrive, which message loop it arrived in (the
// window's own GetMessage loop or the message box's modal loop), and for a
// failure why, from the library's trace (KIVHTTP_TRACE, which the window
// points at a file of its own unless it is set).
//
//   kivhttp_window.exe [URL]                 the window; type a URL (or give
//                                            one) and go. Downloads go to
//                                            %TEMP%\kivhttp-window.
//   kivhttp_window.exe --demo SHOT.bmp       a fixed script against the local
//                                            test server (testing/), then a
//                                            screenshot of the window in
//                                            SHOT.bmp; exit code 0 when every
//                                            transfer behaved
//
// The window needs nothing but kivHttp.dll and libcurl-4.dll: it is the one
// in the Windows ZIPs. The demo needs the test server's support library,
// so it is built only with the tests, as kivhttp_window_demo
// (KIVHTTP_WINDOW_DEMO).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kivHttp.h"
#ifdef KIVHTTP_WINDOW_DEMO
#include "kivtest/RawServer.h"
#include "kivtest/TempDir.h"
#include "kivtest/TestServer.h"
#endif

namespace {

enum class Kind { Get, Post, Download };
enum class State { Running, Done, Cancelled };

struct Row {
    Kind kind;
    std::string url;
    std::string path;          // downloads
    long long expected = -1;   // bytes, when known beforehand (the demo's downloads)
    int id = 0;
    State state = State::Running;
    int status = 0;
    long long bytes = 0;
    ULONGLONG started = 0;
    ULONGLONG arrivedMs = 0;
    bool inMessageBox = false;
    std::string why;           // a failure's reason, from the trace
};

enum Control : int {
    kUrl = 100,
    kGet,
    kPost,
    kDownload,
    kCancel,
    kMessageBox,
    kList,
};
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT_PTR kDemoTimer = 2;

HWND window = nullptr;
HWND list = nullptr;
HWND urlField = nullptr;
std::vector<std::unique_ptr<Row>> rows;
int modalDepth = 0;  // > 0 while a message box runs its own loop
std::string downloads;  // the directory downloads go to, with a trailing backslash
int downloadCount = 0;
std::string tracePath;  // the trace file read for reasons; empty: none

std::wstring Wide(const std::string& text) {
    std::wstring out;
    for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
    return out;
}

long long FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

const wchar_t* KindName(Kind kind) {
    switch (kind) {
        case Kind::Get: return L"GET";
        case Kind::Post: return L"POST";
        case Kind::Download: return L"download";
    }
    return L"?";
}

std::wstring StatusText(const Row& row) {
    switch (row.state) {
        case State::Running: return L"running";
        case State::Cancelled: return L"cancelled";
        case State::Done: return row.status == 0 ? L"failed (0)" : std::to_wstring(row.status);
    }
    return L"?";
}

// ---- the list ----------------------------------------------------------------

void SetCell(int item, int column, const std::wstring& text) {
    LVITEMW cell = {};
    cell.iSubItem = column;
    cell.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, item, reinterpret_cast<LPARAM>(&cell));
}

void ShowRow(std::size_t index) {
    const Row& row = *rows[index];
    const int item = static_cast<int>(index);
    if (SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) <= item) {
        LVITEMW added = {};
        added.mask = LVIF_TEXT;
        added.iItem = item;
        const std::wstring number = std::to_wstring(index + 1);
        added.pszText = const_cast<wchar_t*>(number.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&added));
    }
    SetCell(item, 1, KindName(row.kind));
    SetCell(item, 2, Wide(row.url));
    SetCell(item, 3, StatusText(row));
    SetCell(item, 4, Wide(row.why));
    SetCell(item, 5, std::to_wstring(row.bytes));
    // Column 6, the progress bar, is drawn (NM_CUSTOMDRAW).
    SetCell(item, 7, row.state == State::Done ? std::to_wstring(row.arrivedMs) + L" ms" : L"");
    SetCell(item, 8, row.state != State::Done ? L""
                     : row.inMessageBox      ? L"message box"
                                             : L"window");
}

// The progress column of a download: the file's bytes against the size
// expected (when known), full once the download has called back.
LRESULT DrawProgress(NMLVCUSTOMDRAW* draw) {
    const std::size_t index = draw->nmcd.dwItemSpec;
    if (index >= rows.size() || draw->iSubItem != 6) return CDRF_DODEFAULT;
    const Row& row = *rows[index];
    if (row.kind != Kind::Download) return CDRF_DODEFAULT;
    RECT cell = {};
    cell.top = 6;  // the sub-item
    cell.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETSUBITEMRECT, index, reinterpret_cast<LPARAM>(&cell));
    InflateRect(&cell, -3, -3);
    double fraction = 0;
    if (row.state == State::Done) {
        fraction = 1;
    } else if (row.expected > 0) {
        fraction = static_cast<double>(row.bytes) / static_cast<double>(row.expected);
    }
    if (fraction > 1) fraction = 1;
    HDC dc = draw->nmcd.hdc;
    FillRect(dc, &cell, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    FrameRect(dc, &cell, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    RECT bar = cell;
    InflateRect(&bar, -1, -1);
    bar.right = bar.left + static_cast<LONG>((bar.right - bar.left) * fraction);
    HBRUSH fill = CreateSolidBrush(row.state == State::Cancelled ? RGB(200, 60, 60)
                                                                 : RGB(40, 160, 70));
    FillRect(dc, &bar, fill);
    DeleteObject(fill);
    return CDRF_SKIPDEFAULT;
}

void AddColumns() {
    struct {
        const wchar_t* title;
        int width;
    } const columns[] = {{L"#", 32},          {L"Kind", 70},           {L"URL", 230},
                         {L"Status", 70},     {L"Why it failed", 190}, {L"Bytes", 60},
                         {L"Progress", 100},  {L"Callback after", 90}, {L"Arrived in", 90}};
    int i = 0;
    for (const auto& c : columns) {
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = const_cast<wchar_t*>(c.title);
        column.cx = c.width;
        SendMessageW(list, LVM_INSERTCOLUMNW, i++, reinterpret_cast<LPARAM>(&column));
    }
}

// ---- why a transfer failed ---------------------------------------------------

// Before kivHttpStartup, which reads it: unless the user set KIVHTTP_TRACE,
// the trace goes to trace.log in the downloads directory.
void TraceForReasons() {
    char set[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableA("KIVHTTP_TRACE", set, sizeof set);
    if (length > 0 && length < sizeof set) {
        const std::string value = set;
        if (value != "stderr" && value != "debugger") tracePath = value;
        return;
    }
    tracePath = downloads + "trace.log";
    _putenv_s("KIVHTTP_TRACE", tracePath.c_str());
}

// A bare value of the line, e.g. curl_name; empty when absent.
std::string Field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// The trace's account of the request or download `id`, written before its
// callback: libcurl's code name, and the library's own reason if any.
std::string Why(Kind kind, int id) {
    if (tracePath.empty()) return {};
    std::ifstream in(tracePath, std::ios::binary);
    const std::string wanted = std::string(" event=transfer kind=") +
                               (kind == Kind::Download ? "download" : "queued") +
                               " id=" + std::to_string(id) + " ";
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (line.find(wanted) != std::string::npos) last = line;
    }
    if (last.empty()) return {};
    std::string why = Field(last, "curl_name");
    const std::string reason = Field(last, "reason");
    if (!reason.empty()) why = "refused by kivHttp (" + reason + "), " + why;
    return why;
}

// ---- transfers -------------------------------------------------------------

void KIV_CALL OnDone(kivHttpResponse* response, int userData) {
    if (userData >= 0 && static_cast<std::size_t>(userData) < rows.size()) {
        Row& row = *rows[userData];
        row.state = State::Done;
        row.status = kivGetHttpCode(response);
        row.bytes = row.kind == Kind::Download ? FileSize(row.path) : kivGetHttpBodyLen(response);
        row.arrivedMs = GetTickCount64() - row.started;
        row.inMessageBox = modalDepth > 0;
        if (row.status == 0) row.why = Why(row.kind, row.id);
        ShowRow(userData);
    }
    kivFreeHttp(response);
}

std::size_t Start(Kind kind, const std::string& url, long long expected = -1) {
    auto row = std::make_unique<Row>();
    row->kind = kind;
    row->url = url;
    row->expected = expected;
    row->started = GetTickCount64();
    const int index = static_cast<int>(rows.size());
    static const char kBody[] = "hello from the kivHttp window host";
    switch (kind) {
        case Kind::Get: row->id = kivAsyncGet(url.c_str(), OnDone, index); break;
        case Kind::Post:
            row->id = kivAsyncPost(url.c_str(), kBody, sizeof kBody - 1, OnDone, index);
            break;
        case Kind::Download:
            row->path = downloads + "download-" + std::to_string(++downloadCount) + ".bin";
            row->id = kivAsyncDownload(url.c_str(), row->path.c_str(), OnDone, index);
            break;
    }
    if (row->id == 0) {
        row->state = State::Done;  // refused: shown as failed
        row->why = "refused by kivHttp";
    }
    rows.push_back(std::move(row));
    ShowRow(index);
    return index;
}

void Cancel(std::size_t index) {
    Row& row = *rows[index];
    if (row.state != State::Running) return;
    if (row.kind == Kind::Download) {
        kivAsyncCancelDownload(row.id);
        row.bytes = FileSize(row.path);
    } else {
        kivAsyncCancel(row.id);
    }
    row.state = State::Cancelled;
    ShowRow(index);
}

void RefreshDownloads() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row& row = *rows[i];
        if (row.kind == Kind::Download && row.state == State::Running) {
            row.bytes = FileSize(row.path);
            ShowRow(i);
        }
    }
    InvalidateRect(list, nullptr, FALSE);
}

#ifdef KIVHTTP_WINDOW_DEMO
// Only the demo waits for every row to settle.
bool AllSettled() {
    for (const auto& row : rows) {
        if (row->state == State::Running) return false;
    }
    return true;
}
#endif

std::string UrlField() {
    wchar_t text[2048] = {};
    GetWindowTextW(urlField, text, 2048);
    std::string url;
    for (const wchar_t* c = text; *c; ++c) url.push_back(static_cast<char>(*c));
    return url;
}

void CancelSelectedOrLatest() {
    int selected = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, -1, LVNI_SELECTED));
    if (selected >= 0) {
        Cancel(static_cast<std::size_t>(selected));
        return;
    }
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (rows[i]->state == State::Running) {
            Cancel(i);
            return;
        }
    }
}

// A modal message box: its own message loop, inside which the callbacks
// keep arriving (the list shows "message box" in their rows).
void OpenMessageBox(const wchar_t* text) {
    ++modalDepth;
    MessageBoxW(window, text, L"kivHttp window host", MB_OK | MB_ICONINFORMATION);
    --modalDepth;
}

// Downloads go to %TEMP%\kivhttp-window\, made if need be.
std::string DownloadDirectory() {
    char temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(MAX_PATH + 1, temp);
    std::string dir = length > 0 && length <= MAX_PATH ? std::string(temp, length) : ".\\";
    if (dir.back() != '\\') dir.push_back('\\');
    dir += "kivhttp-window\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

// ---- the demo ----------------------------------------------------------------

#ifdef KIVHTTP_WINDOW_DEMO

struct Demo {
    std::unique_ptr<kivtest::TestServer> server;
    std::string shot;
    std::size_t cancelled = 0;  // the download that is cancelled once it has bytes
    ULONGLONG deadline = 0;
    bool timedOut = false;
};
Demo* demo = nullptr;

BOOL CALLBACK CloseDialog(HWND w, LPARAM) {
    wchar_t name[16] = {};
    GetClassNameW(w, name, 16);
    if (std::wcscmp(name, L"#32770") == 0) PostMessageW(w, WM_COMMAND, IDOK, 0);
    return TRUE;
}

// Runs inside the message box's loop as well as the window's: closes the
// box once every transfer has called back or been cancelled.
void CALLBACK DemoTick(HWND, UINT, UINT_PTR, DWORD) {
    // Cancelled once the server has it: all three downloads have reached
    // /slow (the others are its first two requests).
    Row& slow = *rows[demo->cancelled];
    if (slow.state == State::Running && demo->server->Hits("/slow") >= 3) Cancel(demo->cancelled);
    RefreshDownloads();
    const bool late = GetTickCount64() > demo->deadline;
    if ((AllSettled() || late) && modalDepth > 0) {
        demo->timedOut = late;
        // The box belongs to this thread; close it as its OK button would.
        EnumThreadWindows(GetCurrentThreadId(), CloseDialog, 0);
    }
}

bool SaveScreenshot(const std::string& path) {
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME | RDW_ERASE);
    // The client area: the frame belongs to the window manager, if any.
    RECT box;
    GetClientRect(window, &box);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    HDC source = GetDC(window);
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = bitmap != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != FALSE;
        GdiFlush();
        SelectObject(memory, old);
    }
    if (ok) {
        const DWORD stride = ((width * 3 + 3) / 4) * 4;
        const DWORD imageBytes = stride * height;
        BITMAPFILEHEADER file = {};
        file.bfType = 0x4D42;  // "BM"
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + imageBytes;
        FILE* out = std::fopen(path.c_str(), "wb");
        ok = out != nullptr && std::fwrite(&file, sizeof file, 1, out) == 1 &&
             std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
             std::fwrite(bits, imageBytes, 1, out) == 1;
        if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, source);
    return ok;
}

// The script: the showcase's transfers, a modal message box opened while
// the downloads run, then a check of every row.
int RunDemo(const std::string& shot) {
    Demo state;
    demo = &state;
    state.shot = shot;
    state.server = std::make_unique<kivtest::TestServer>();
    const kivtest::TestServer& server = *state.server;
    state.deadline = GetTickCount64() + 60000;

    struct Expect {
        std::size_t row;
        int status;          // -1: cancelled
        long long bytes;     // -1: any
        bool inMessageBox;   // must have arrived inside the message box
    };
    std::vector<Expect> expect;
    SetWindowTextW(urlField, Wide(server.Url("/text")).c_str());
    expect.push_back({Start(Kind::Get, server.Url("/text")), 200, -1, false});
    expect.push_back({Start(Kind::Get, server.Url("/binary")), 200, -1, false});
    expect.push_back({Start(Kind::Get, server.Url("/redirect")), 200, -1, false});
    expect.push_back({Start(Kind::Get, server.Url("/missing")), 404, -1, false});
    // A failure, whose row says why.
    expect.push_back({Start(Kind::Get, kivtest::RefusedUrl("/refused")), 0, 0, false});
    expect.push_back({Start(Kind::Post, server.Url("/echo")), 200, -1, false});
    // Paced by the server: 40 chunks of one byte, 25 ms apart, so each
    // download lasts at least a second, well past the box's opening below.
    expect.push_back({Start(Kind::Download, server.Url("/slow?ms=25&chunks=40"), 40), 200, 40, true});
    expect.push_back({Start(Kind::Download, server.Url("/slow?ms=25&chunks=60"), 60), 200, 60, true});
    state.cancelled = Start(Kind::Download, server.Url("/slow?ms=25&chunks=100000"), 100000);
    expect.push_back({state.cancelled, -1, -1, false});

    SetTimer(window, kDemoTimer, 50, DemoTick);
    // Nothing has been handed back yet: callbacks only run inside a
    // retrieval of this thread's messages, and the next ones are the box's.
    OpenMessageBox(
        L"A modal message box, opened while the transfers run.\n\n"
        L"Its own message loop hands back their callbacks.");
    // The rest (GETs that finished before the box) come back here.
    MSG msg;
    while (!AllSettled() && GetTickCount64() < state.deadline && GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(window, kDemoTimer);
    RefreshDownloads();

    int unexpected = 0;
    std::printf("%-3s %-9s %-44s %-10s %8s %8s  %-12s %-6s %s\n", "#", "kind", "url", "status",
                "bytes", "ms", "arrived in", "check", "why");
    for (const Expect& e : expect) {
        const Row& row = *rows[e.row];
        bool ok = e.status == -1 ? row.state == State::Cancelled
                                 : row.state == State::Done && row.status == e.status;
        if (e.status == 0 && row.why != "CURLE_COULDNT_CONNECT") ok = false;
        if (e.bytes >= 0 && row.bytes != e.bytes) ok = false;
        if (e.inMessageBox && !row.inMessageBox) ok = false;
        unexpected += ok ? 0 : 1;
        std::string kind, status;
        for (const wchar_t* c = KindName(row.kind); *c; ++c) kind.push_back(static_cast<char>(*c));
        for (wchar_t c : StatusText(row)) status.push_back(static_cast<char>(c));
        std::printf("%-3d %-9s %-44s %-10s %8lld %8llu  %-12s %-6s %s\n", static_cast<int>(e.row + 1),
                    kind.c_str(), row.url.c_str(), status.c_str(), row.bytes,
                    static_cast<unsigned long long>(row.arrivedMs),
                    row.state != State::Done ? "-" : row.inMessageBox ? "message box" : "window",
                    ok ? "ok" : "UNEXPECTED", row.why.c_str());
    }
    if (state.timedOut) std::printf("the transfers did not settle within 60 s\n");
    const bool shotOk = SaveScreenshot(shot);
    std::printf("screenshot: %s%s\n", shot.c_str(), shotOk ? "" : " could not be written");
    if (unexpected == 0 && shotOk && !state.timedOut) {
        std::printf("window host demo: all %d transfers behaved\n", static_cast<int>(expect.size()));
        return 0;
    }
    std::printf("window host demo: %d of %d transfers did not behave\n", unexpected,
                static_cast<int>(expect.size()));
    return 1;
}
#endif  // KIVHTTP_WINDOW_DEMO

// ---- the window --------------------------------------------------------------

HWND Child(const wchar_t* type, const wchar_t* text, DWORD style, int x, int y, int w, int h,
           int id) {
    const DWORD exStyle = (id == kUrl || id == kList) ? WS_EX_CLIENTEDGE : 0;
    HWND child = CreateWindowExW(exStyle, type, text,
                                 WS_CHILD | WS_VISIBLE | style, x, y, w, h, window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 TRUE);
    return child;
}

void Layout(int width, int height) {
    MoveWindow(urlField, 10, 10, width - 20, 24, TRUE);
    MoveWindow(list, 10, 76, width - 20, height - 86, TRUE);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            window = hwnd;
            urlField = Child(WC_EDITW, L"https://example.com/", ES_AUTOHSCROLL, 0, 0, 0, 0, kUrl);
            const wchar_t* labels[] = {L"GET", L"POST", L"Download", L"Cancel", L"Message box"};
            for (int i = 0; i < 5; ++i) {
                Child(WC_BUTTONW, labels[i], BS_PUSHBUTTON, 10 + i * 110, 42, 100, 26, kGet + i);
            }
            list = Child(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER, 0, 0, 0,
                         0, kList);
            SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                         LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
            AddColumns();
            SetTimer(hwnd, kRefreshTimer, 100, nullptr);
            return 0;
        }
        case WM_SIZE:
            Layout(LOWORD(lParam), HIWORD(lParam));
            return 0;
        case WM_TIMER:
            if (wParam == kRefreshTimer) RefreshDownloads();
            return 0;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kGet: Start(Kind::Get, UrlField()); break;
                case kPost: Start(Kind::Post, UrlField()); break;
                case kDownload: Start(Kind::Download, UrlField()); break;
                case kCancel: CancelSelectedOrLatest(); break;
                case kMessageBox:
                    OpenMessageBox(L"A modal message box: transfers keep calling back while "
                                   L"it is open (see \"Arrived in\").");
                    break;
            }
            return 0;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (header->hwndFrom == list && header->code == NM_CUSTOMDRAW) {
                auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
                switch (draw->nmcd.dwDrawStage) {
                    case CDDS_PREPAINT: return CDRF_NOTIFYITEMDRAW;
                    case CDDS_ITEMPREPAINT: return CDRF_NOTIFYSUBITEMDRAW;
                    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: return DrawProgress(draw);
                }
            }
            return CDRF_DODEFAULT;
        }
        case WM_DESTROY:
            KillTimer(hwnd, kRefreshTimer);
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    std::string shot;
    const bool demoMode = argc >= 2 && std::strcmp(argv[1], "--demo") == 0;
    if (demoMode) shot = argc >= 3 ? argv[2] : "kivhttp_window.bmp";
#ifndef KIVHTTP_WINDOW_DEMO
    if (demoMode) {
        std::fprintf(stderr, "kivhttp_window: this build has no demo (kivhttp_window_demo has)\n");
        return 2;
    }
#endif

    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW type = {};
    type.cbSize = sizeof type;
    type.lpfnWndProc = WindowProc;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    type.lpszClassName = L"kivHttpWindowHost";
    RegisterClassExW(&type);
    CreateWindowExW(0, type.lpszClassName, L"kivHttp window host", WS_OVERLAPPEDWINDOW, 20, 20,
                    990, 420, nullptr, nullptr, type.hInstance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "kivhttp_window: cannot create the window\n");
        return 2;
    }
    if (!demoMode && argc >= 2) SetWindowTextW(urlField, Wide(argv[1]).c_str());
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);

#ifdef KIVHTTP_WINDOW_DEMO
    // The demo's files go to a scratch directory, removed at the end.
    std::unique_ptr<kivtest::TempDir> scratch;
    if (demoMode) {
        scratch = std::make_unique<kivtest::TempDir>();
        downloads = scratch->Dir() + "\\";
    }
#endif
    if (downloads.empty()) downloads = DownloadDirectory();
    TraceForReasons();
    kivHttpStartup();  // this thread is the start-up thread: callbacks run in its loops
    int status = 0;
#ifdef KIVHTTP_WINDOW_DEMO
    if (demoMode) {
        try {
            status = RunDemo(shot);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kivhttp_window: demo failed: %s\n", e.what());
            status = 2;
        }
        DestroyWindow(window);
    }
#endif
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    kivHttpCleanup();
    rows.clear();
#ifdef KIVHTTP_WINDOW_DEMO
    scratch.reset();
#endif
    return status;
}
