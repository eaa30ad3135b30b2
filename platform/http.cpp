#include "platform/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http_text.hpp"

namespace platform {

using wire::sameText;

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return sameText(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(), [&](const auto& f) { return sameText(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return sameText(f.first, name); }),
                fields_.end());
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_)
    if (sameText(fieldName, name)) return &value;
  return nullptr;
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
