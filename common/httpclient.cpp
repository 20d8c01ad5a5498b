/*
 * Fetches HTTP(S) resources by GET through libcurl and streams each reply body into a BodySink.
 * Each HttpClient owns one easy handle, set up once in Impl's constructor. get() resets the
 * per-transfer fields, builds the header list and runs the transfer. During the transfer, onHeader
 * rejects a non-2xx head before its body arrives and onBody feeds the sink. Exceptions raised
 * inside those callbacks are parked and rethrown once curl_easy_perform returns. StringSink caps a
 * body in memory, while FileSink writes a temporary file beside the target and renames it onto the
 * target only in commit().
 */
#include "httpclient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "textcodec.h"

namespace korvalis {

HttpStatusError::HttpStatusError(int status, const std::string& what) : HttpError(what), status_(status) {}

// ---- sinks ----------------------------------------------------------------

void StringSink::write(const char* data, std::size_t size) {
  // The test is written as size > limit minus stored rather than stored plus size > limit, so the
  // sum cannot overflow, and each append that passes keeps the stored size within the limit. With
  // a limit of 100 and 90 bytes stored, a 20-byte chunk throws and a 10-byte chunk is appended.
  if (size > limit_ - data_.size())
    throw HttpTransportError("reply body larger than " + std::to_string(limit_) + " bytes");
  data_.append(data, size);
}

// The stream opens lazily, on the first write or on commit. committed tells the destructor that
// the temporary file has become the target and must stay.
struct FileSink::Impl {
  std::filesystem::path temp;
  std::ofstream out;
  bool committed = false;

  void open() {
    if (out.is_open()) return;
    out.open(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw HttpTransportError("cannot create " + temp.string());
  }
};

// The temporary name is the target plus ".part" and 16 hex digits, so "a.zip" becomes "a.zip.part"
// followed by those digits. The 24-byte buffer holds those 21 characters and the NUL.
FileSink::FileSink(std::filesystem::path target) : target_(std::move(target)), impl_(std::make_unique<Impl>()) {
  // Mixed with the clock and this object's address in case random_device is weak.
  std::random_device rd;
  std::uint64_t r = (std::uint64_t{rd()} << 32) ^ rd() ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    reinterpret_cast<std::uintptr_t>(this);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".part%016llx", static_cast<unsigned long long>(r));
  impl_->temp = target_;
  impl_->temp += suffix;
}

// Without a commit, the partial file is closed and removed. The error_code overload keeps a
// missing file from throwing out of the destructor.
FileSink::~FileSink() {
  if (impl_->committed) return;
  if (impl_->out.is_open()) impl_->out.close();
  std::error_code ec;
  std::filesystem::remove(impl_->temp, ec);
}

void FileSink::write(const char* data, std::size_t size) {
  impl_->open();
  impl_->out.write(data, static_cast<std::streamsize>(size));
  if (!impl_->out) throw HttpTransportError("cannot write " + impl_->temp.string());
}

// Does nothing once committed. A failed close or rename throws and leaves committed false, so the
// destructor still removes the temporary file.
void FileSink::commit() {
  if (impl_->committed) return;
  impl_->open();  // an empty body still gives an (empty) file
  impl_->out.close();
  if (impl_->out.fail()) throw HttpTransportError("cannot write " + impl_->temp.string());
  std::error_code ec;
  std::filesystem::rename(impl_->temp, target_, ec);
  if (ec) throw HttpTransportError("cannot replace " + target_.string() + ": " + ec.message());
  impl_->committed = true;
}

// ---- client ---------------------------------------------------------------

namespace {

// curl_global_init runs once per process, however many clients or threads construct an Impl.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Any failure yields an empty string, for instance a port that CURLU_NO_DEFAULT_PORT suppresses.
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(h, what, &s, flags) != CURLUE_OK) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
};

// The Host line's value: the host, plus ":port" when the URL names a port
// other than its scheme's default.
std::string hostHeaderValue(const std::string& url) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw HttpTransportError("invalid URL: " + url);
  std::string host = u.part(CURLUPART_HOST);
  if (host.empty()) throw HttpTransportError("URL names no host: " + url);
  std::string port = u.part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  return port.empty() ? host : host + ":" + port;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // On failure the old list stays in place, so the destructor still frees every earlier line.
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw HttpTransportError("out of memory");
    list = next;
  }
};

// Rounds up to whole seconds with a floor of one, because a zero stall time would turn libcurl's
// low-speed check off. For example, 1500 ms gives 2 and 0 ms gives 1.
long secondsRoundedUp(std::chrono::milliseconds ms) {
  long s = static_cast<long>((ms.count() + 999) / 1000);
  return s < 1 ? 1 : s;
}

}  // namespace

struct HttpClient::Impl {
  HttpClient& owner;
  HttpLimits limits;
  CURL* curl = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Per transfer.
  BodySink* sink = nullptr;
  // Holds an exception thrown inside a callback. The callback returns an abort value instead of
  // letting the exception cross libcurl, and get() rethrows it after the transfer.
  std::exception_ptr failure;
  int rejectedStatus = 0;
  bool headDone = false;
  std::int64_t received = 0;

  Impl(HttpClient& o, HttpLimits l) : owner(o), limits(l) {
    globalInit();
    curl = curl_easy_init();
    if (!curl) throw HttpTransportError("cannot initialise libcurl");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a 3xx head is rejected in onHeader like any other non-2xx
    // status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // in-memory cookies for this object
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // Less than 1 byte per second for the stall time aborts the transfer. With no overall timeout,
    // a slow but steady download is never cut short.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, secondsRoundedUp(limits.stall));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  }

  ~Impl() { curl_easy_cleanup(curl); }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Called per header line; the blank line ends a reply head.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t n = size * count;
    if (impl->headDone) return n;  // trailers of a chunked body
    // Only the blank line that ends a head matters, because by then the status of that head is
    // known.
    if (!(n == 2 && data[0] == '\r' && data[1] == '\n') && !(n == 1 && data[0] == '\n')) return n;
    long code = impl->status();
    if (code < 200) return n;  // interim 1xx head, the real one follows
    impl->headDone = true;
    // Take a 404: its status is stored, and returning 0 makes libcurl abort with a write error,
    // which get() turns into HttpStatusError(404).
    if (code >= 300) {
      // Stop before any of this body can reach the sink.
      impl->rejectedStatus = static_cast<int>(code);
      return 0;
    }
    try {
      // The length stays -1 when the reply gives none, so unknown and empty bodies both reach
      // onReceiveBegin as 0.
      curl_off_t length = -1;
      curl_easy_getinfo(impl->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (impl->owner.onReceiveBegin) impl->owner.onReceiveBegin(length > 0 ? length : 0);
    } catch (...) {
      impl->failure = std::current_exception();
      return 0;
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    size_t n = size * count;
    try {
      // A sink error, such as StringSink's size limit, is parked in failure and aborts the
      // transfer through CURL_WRITEFUNC_ERROR.
      impl->sink->write(data, n);
      impl->received += static_cast<std::int64_t>(n);
      if (impl->owner.onReceived) impl->owner.onReceived(impl->received);
    } catch (...) {
      impl->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  HttpReply get(const std::string& url, BodySink& target, const std::vector<std::string>& extraHeaders) {
    HeaderList headers;
    for (const auto& line : extraHeaders) {
      // A line break would split one header into several, so such lines are refused.
      if (line.find_first_of("\r\n") != std::string::npos)
        throw HttpTransportError("header line with a line break");
      headers.add(line);
    }
    // A blank "Host:" drops libcurl's own Host line, which it would put first.
    headers.add("Host:");
    headers.add("Host: " + hostHeaderValue(url));
    headers.add(std::string("Accept: ") + kAccept);
    headers.add(std::string("Accept-Encoding: ") + kAcceptEncoding);
    headers.add(std::string("User-Agent: ") + kUserAgent);

    // One handle serves every call, so the per-transfer fields are reset before each run.
    sink = &target;
    failure = nullptr;
    rejectedStatus = 0;
    headDone = false;
    received = 0;
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    CURLcode rc = curl_easy_perform(curl);
    // The list is detached before HeaderList frees it at scope end, so the handle keeps no
    // dangling pointer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    sink = nullptr;

    // A parked exception or a rejected status is checked before rc, because both also make libcurl
    // return an error code that would hide the real cause.
    if (failure) std::rethrow_exception(failure);
    if (rejectedStatus)
      throw HttpStatusError(rejectedStatus, "HTTP status " + std::to_string(rejectedStatus) + " from " + url);
    if (rc != CURLE_OK) {
      std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
      throw HttpTransportError(detail + " (" + url + ")");
    }
    HttpReply reply;
    reply.status = static_cast<int>(status());
    if (reply.status < 200 || reply.status >= 300)
      throw HttpStatusError(reply.status, "HTTP status " + std::to_string(reply.status) + " from " + url);
    const char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) reply.contentType = type;
    return reply;
  }
};

HttpClient::HttpClient() : HttpClient(HttpLimits{}) {}
HttpClient::HttpClient(HttpLimits limits) : impl_(std::make_unique<Impl>(*this, limits)) {}
HttpClient::~HttpClient() = default;

HttpReply HttpClient::get(const std::string& url, BodySink& sink, const std::vector<std::string>& extraHeaders) {
  return impl_->get(url, sink, extraHeaders);
}

// The body is held in memory up to kTextLimit and decoded according to the reply's content type.
std::string HttpClient::getText(const std::string& url, const std::vector<std::string>& extraHeaders) {
  StringSink sink(kTextLimit);
  HttpReply reply = get(url, sink, extraHeaders);
  return decodeBody(sink.data(), reply.contentType);
}

}  // namespace korvalis
