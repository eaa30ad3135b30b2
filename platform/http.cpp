#include "platform/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http_text.hpp"

namespace platform {

using wire::toBeast;

// Beast keeps the fields of one name next to each other in the order they
// were inserted, and find() gives the first of them; so the new value,
// inserted after the last, takes the place of the first once the earlier
// ones are erased.
void Headers::set(std::string_view name, std::string_view value) {
  auto first = fields_.find(toBeast(name));
  if (first == fields_.end()) {
    fields_.insert(toBeast(name), toBeast(value));
    return;
  }
  const std::size_t earlier = fields_.count(toBeast(name));
  fields_.insert(first->name_string(), toBeast(value));
  for (std::size_t i = 0; i < earlier; ++i) first = fields_.erase(first);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.insert(toBeast(name), toBeast(value)); }

void Headers::erase(std::string_view name) { fields_.erase(toBeast(name)); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  const auto it = fields_.find(toBeast(name));
  if (it == fields_.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

void Router::handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

const Handler* Router::find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void ReplyRecorder::writeHeader(int code) {
  if (status != 0) return;
  status = code;
  sent = header_;
}

bool ReplyRecorder::write(std::string_view bytes) {
  writeHeader(200);
  if (!head_) body.append(bytes);
  return true;
}

std::uint64_t ReplyRecorder::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  writeHeader(200);
  if (head_) return count;
  std::uint64_t done = 0;
  char chunk[65536];
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, count - done));
    const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace platform
