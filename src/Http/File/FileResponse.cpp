/*
 * Sends a download's body to its file writer during the transfer; afterwards a failed write marks
 * the whole response failed.
 */
#include "Http/File/FileResponse.h"

namespace Http {
namespace File {

void FileResponse::Prepare(CURL* handle) {
    HttpResponse::Prepare(handle);
    writer.Attach(handle, CurlStream::StreamMode::Write);
}

void FileResponse::Finish(CURL* handle) {
    HttpResponse::Finish(handle);
    writer.Detach(handle);  // closes the file
    if (writer.Failed()) MarkFailed();
}

}  // namespace File
}  // namespace Http
