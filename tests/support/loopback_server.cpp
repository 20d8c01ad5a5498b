// One listening socket, one thread per accepted connection. Every blocking
// wait also watches a wake pipe, so the destructor can stop all threads even
// while a client sits on a stalled connection.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvalis::test {

namespace {

std::runtime_error sysError(const std::string& what) {
  return std::runtime_error("LoopbackServer: " + what + ": " + std::strerror(errno));
}

// Non-blocking sockets make send and recv return EAGAIN instead of blocking, so waitFor can also
// watch the wake pipe.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// replies, records, connections and connectionCount are guarded by mutex. address, port, listenFd
// and wake are set in the constructor before the acceptor starts.
struct LoopbackServer::Impl {
  std::string address;
  std::uint16_t port = 0;
  int listenFd = -1;
  // The destructor writes one byte to wake[1] and no one reads it, so wake[0] stays readable and
  // ends every later wait too.
  int wake[2] = {-1, -1};  // readable once stopping
  std::thread acceptor;

  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::vector<RecordedRequest> records;
  std::vector<std::thread> connections;
  int connectionCount = 0;

  enum class Wait { Ready, Timeout, Stop };

  // Waits for `events` on fd (or only for the stop signal / timeout if fd < 0).
  Wait waitFor(int fd, short events, int timeoutMs) {
    // With fd < 0 only the wake pipe is polled, which makes the call a sleep that a stop can cut
    // short.
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, events, 0}};
    for (;;) {
      int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      // A poll error other than EINTR is treated as a stop.
      if (n < 0 || (fds[0].revents & POLLIN)) return Wait::Stop;
      if (n == 0) return Wait::Timeout;
      return Wait::Ready;
    }
  }

  bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (waitFor(fd, POLLOUT, -1) != Wait::Ready) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads one request head into `head` (through the blank line); `buffer`
  // keeps bytes of a following pipelined request. False when the peer closed.
  bool readHead(int fd, std::string& buffer, std::string& head) {
    for (;;) {
      // The buffer is checked before reading, so a second request that arrived with the first is
      // served without another recv.
      auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (waitFor(fd, POLLIN, -1) != Wait::Ready) return false;
      } else {
        // recv returning 0 means the peer closed; any other error also ends the connection.
        return false;
      }
    }
  }

  static RecordedRequest parse(const std::string& head, int connection) {
    RecordedRequest r;
    r.raw = head;
    r.connection = connection;
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
      auto eol = head.find("\r\n", pos);
      if (eol == std::string::npos || eol == pos) break;
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (first) {
        r.requestLine = line;
        first = false;
        auto a = line.find(' ');
        // The target is the text between the first and second space: "GET /x?y=1 HTTP/1.1" gives
        // "/x?y=1". Without a second space it runs to the end of the line.
        auto b = line.find(' ', a == std::string::npos ? a : a + 1);
        if (a != std::string::npos) r.target = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      } else {
        r.headerLines.push_back(line);
      }
    }
    return r;
  }

  // Streams `count` body bytes starting at `offset` of the reply's body source.
  bool sendBody(int fd, const Reply& reply, std::ifstream* file, std::uint64_t offset, std::uint64_t count) {
    // Generated and file bodies go out in pieces of at most 256 KiB; a plain body is sent in one
    // call.
    if (reply.generatedSize > 0 || file) {
      std::string chunk;
      while (count > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 256 * 1024));
        const char* data;
        if (file) {
          chunk.resize(n);
          file->read(chunk.data(), static_cast<std::streamsize>(n));
          if (static_cast<std::size_t>(file->gcount()) != n) return false;
          data = chunk.data();
        } else {
          // Built once: 256 KiB plus 251 pattern bytes. Starting at offset % 251 gives the pattern
          // at any offset with room for a full piece; e.g. offset 300 starts at index 49.
          static const std::string block = pattern(0, 256 * 1024 + 251);
          data = block.data() + offset % 251;
        }
        if (!sendAll(fd, data, n)) return false;
        offset += n;
        count -= n;
      }
      return true;
    }
    return sendAll(fd, reply.body.data() + offset, static_cast<std::size_t>(count));
  }

  // Sends the reply; false when the connection must close afterwards.
  bool respond(int fd, const RecordedRequest& request, Reply reply) {
    // A stop during the delay drops the connection without sending anything.
    if (reply.delay.count() > 0 &&
        waitFor(-1, 0, static_cast<int>(reply.delay.count())) == Wait::Stop)
      return false;
    if (reply.raw) {
      // After a raw reply the connection is always closed, even if sending failed.
      sendAll(fd, reply.raw->data(), reply.raw->size());
      return false;
    }
    // A missing required line replaces the whole scripted reply with a plain 403, dropping its
    // headers and body options.
    if (reply.requireHeaderLine &&
        std::find(request.headerLines.begin(), request.headerLines.end(), *reply.requireHeaderLine) ==
            request.headerLines.end()) {
      reply = Reply{};
      reply.status = 403;
      reply.reason = "Forbidden";
      reply.body = "Forbidden";
    }

    std::ifstream file;
    // A body file overrides the size: it is opened at the end (ate), its position read, then
    // rewound.
    std::uint64_t size = reply.generatedSize > 0 ? reply.generatedSize : reply.body.size();
    if (!reply.bodyFile.empty()) {
      file.open(reply.bodyFile, std::ios::binary | std::ios::ate);
      if (!file) return false;
      size = static_cast<std::uint64_t>(file.tellg());
      file.seekg(0);
    }

    // Keep-alive is off for noLength replies and for any scripted "Connection: close" header,
    // compared without regard to case.
    bool keepAlive = !reply.noLength;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      if (lower(name) == "connection" && lower(value) == "close") keepAlive = false;
    }
    if (reply.noLength)
      head += "Connection: close\r\n";
    else
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "\r\n";
    if (!sendAll(fd, head.data(), head.size())) return false;

    std::ifstream* source = file.is_open() ? &file : nullptr;
    if (reply.closeAfter) {
      // Content-Length still announces the full size, so closing after fewer bytes gives a cut-off
      // transfer.
      sendBody(fd, reply, source, 0, std::min(*reply.closeAfter, size));
      return false;
    }
    if (reply.stallAfter) {
      if (!sendBody(fd, reply, source, 0, std::min(*reply.stallAfter, size))) return false;
      // Silent until the client gives up or the server stops.
      char sink[4096];
      // Incoming bytes are thrown away until the client closes or the server stops.
      while (waitFor(fd, POLLIN, -1) == Wait::Ready)
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      return false;
    }
    if (!sendBody(fd, reply, source, 0, size)) return false;
    return keepAlive;
  }

  void serve(int fd, int connection) {
    std::string buffer, head;
    while (readHead(fd, buffer, head)) {
      RecordedRequest request = parse(head, connection);
      std::string path = request.target.substr(0, request.target.find('?'));
      Reply reply;
      bool scripted = false;
      {
        std::lock_guard lock(mutex);
        // Every request is recorded before its reply is chosen, including those that get 404.
        records.push_back(request);
        auto it = replies.find(path);
        if (it != replies.end()) {
          // The reply is copied under the lock, so a concurrent on() cannot change it
          // mid-response.
          reply = it->second;
          scripted = true;
        }
      }
      if (!scripted) {
        reply.status = 404;
        reply.reason = "Not Found";
        reply.body = "Not Found";
      }
      if (!respond(fd, request, std::move(reply))) break;
    }
    ::close(fd);
  }

  void acceptLoop() {
    // A failed accept on the non-blocking socket just returns to the wait.
    while (waitFor(listenFd, POLLIN, -1) == Wait::Ready) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      setNonBlocking(fd);
      std::lock_guard lock(mutex);
      // Indexes start at 1; the thread is stored under the lock so the destructor can join it.
      int index = ++connectionCount;
      connections.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }
};

// The acceptor starts last because it reads listenFd and wake.
LoopbackServer::LoopbackServer(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // With port 0 the system picks a free port, which getsockname reports back.
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    throw std::invalid_argument("LoopbackServer: not an IPv4 address: " + address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sysError("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    auto error = sysError("cannot listen on " + address + ":" + std::to_string(port));
    ::close(fd);
    throw error;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
  setNonBlocking(fd);
  impl_->listenFd = fd;
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    ::close(fd);
    throw sysError("pipe");
  }
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  char byte = 1;
  while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // Joining the acceptor first means connections no longer changes while it is iterated.
  impl_->acceptor.join();
  // The acceptor has ended, so the list no longer grows.
  for (auto& t : impl_->connections) t.join();
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::host() const { return impl_->address + ":" + std::to_string(impl_->port); }

std::string LoopbackServer::url(const std::string& path) const {
  // A slash is inserted only when path lacks one: "x" and "/x" both give ".../x".
  return "http://" + host() + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

void LoopbackServer::on(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Matches on the target up to '?', the same rule serve uses.
std::vector<RecordedRequest> LoopbackServer::requestsFor(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records)
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

int LoopbackServer::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectionCount;
}

void LoopbackServer::clearRecords() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

// Byte i of a generated body is i mod 251, so pattern(250, 3) gives 250, 0, 1.
std::string LoopbackServer::pattern(std::uint64_t offset, std::size_t size) {
  // Period 251 (prime), so a shifted or repeated block shows up.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

}  // namespace korvalis::test
