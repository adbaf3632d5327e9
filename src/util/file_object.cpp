/*
 * Implements the operations of a file object: creating its directory and file, replacing its
 * content, compressing it to another path and posting it to a URL. Replacing, deleting and reading
 * are delegated to the helpers in util/file, while compression streams through fixed buffers and
 * so does not depend on the file's size.
 */
#include "util/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <utility>

#include "util/file.h"
#include "util/http.h"
#include "util/log.h"

namespace qv::myutils {
namespace {

// Reads errno, so it must be called right after the failing call, before any cleanup.
Status ErrnoStatus(const char* op, const std::string& path) {
  return Status::Error(std::string(op) + " " + path + ": " + ErrnoText(errno));
}

// Closes the descriptor on every path.
class Fd {
 public:
  // Accepts the -1 of a failed open, so callers can wrap the result first and test get()
  // afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a close error can be reported.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Streams `src` through one gzip member into `dst`; counts the bytes read.
Status Deflate(int src, int dst, const std::string& src_path, const std::string& dst_path,
               int64_t& copied) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Status::Error("gzip: cannot initialise the compressor");
  }
  unsigned char in[65536];
  unsigned char out[65536];
  Status status;
  // The read that returns 0 still makes one pass, with Z_FINISH and no input, to flush the tail
  // and trailer. An empty source thus yields a valid gzip file and copied stays 0.
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH && status.ok();) {
    ssize_t n = ::read(src, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = ErrnoStatus("read", src_path);
      break;
    }
    copied += n;
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in;
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means more may be pending, so deflate runs again until it
    // leaves room. With 100 bytes left free, 65436 are written and the loop ends.
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      if (!WriteAll(dst, out, sizeof out - zs.avail_out)) {
        status = ErrnoStatus("write", dst_path);
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return status;
}

// The values of query parameters that carry credentials, masked for printing.
}  // namespace

bool file::IsDirExist() const {
  struct stat st {};
  return ::stat(dir_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts any kind of entry, including a directory, whereas IsDirExist checks the type.
bool file::IsFileExist() const {
  struct stat st {};
  return ::stat(FullPath().c_str(), &st) == 0;
}

Status file::CreateDir() const {
  if (IsDirExist()) return {};
  std::string path = dir_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Makes each level in turn: "/a/b" gives "/a", then "/a/b" when no slash is left. Starting at 1
  // skips the leading slash.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoStatus("mkdir", prefix);
    if (end == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports for a plain file, so the result is checked once more.
  if (!IsDirExist()) return Status::Error("mkdir " + path + ": not a directory");
  return {};
}

qv::Result<FilePtr> file::CreateFile() const {
  if (Status status = CreateDir(); !status.ok()) return status;
  std::string path = FullPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoStatus("open", path);
  // On success the stream owns the descriptor; only a failed fdopen leaves it to be closed by
  // hand.
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    Status status = ErrnoStatus("open", path);
    ::close(fd);
    return status;
  }
  return FilePtr(f);
}

Status file::DeleteFile() const { return RemoveFile(FullPath()); }

// Unlike CreateFile, it does not create the directory, which must already exist.
Status file::Write(std::string_view content) const {
  return WriteFileAtomic(FullPath(), content, 0600);
}

Status file::GzFile(const std::string& dstfile) const {
  std::string path = FullPath();
  Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return ErrnoStatus("open", path);
  Fd dst(::open(dstfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (dst.get() < 0) return ErrnoStatus("open", dstfile);
  int64_t copied = 0;
  Status status = Deflate(src.get(), dst.get(), path, dstfile, copied);
  Printf("gzfile[%s] copy size [%d]\n", path, copied);
  if (!status.ok()) return status;
  // Closed by hand because a late write error may surface only here; the destructor then finds -1
  // and does nothing.
  if (dst.Close() != 0) return ErrnoStatus("close", dstfile);
  return {};
}

Status file::UploadFile(const std::string& url) const {
  if (url.empty()) return Status::Error("the upload url is empty");
  std::string path = FullPath();
  Printf("upload file [%s] to url[%s]", path, RedactSecrets(url));
  qv::Result<std::string> content = ReadFile(path);
  if (!content.ok()) return content.status();
  // The part is named after the text behind the last slash; without a slash, rfind gives npos,
  // npos + 1 wraps to 0 and the whole path is used.
  FormFile part{"upfile", path.substr(path.rfind('/') + 1), std::move(*content)};
  HttpRequest request;
  request.ca_file = ca_file;
  qv::Result<Result> reply = request.SetHttpsClient("").PostForm(url, {}, part);
  // The transport's error names the URL, and the URL may carry a signature.
  if (!reply.ok()) return Status::Error(RedactSecrets(reply.status().message()));
  Printf("response %s\n", reply->Body);
  return {};
}

}  // namespace qv::myutils
