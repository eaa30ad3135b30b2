#include "platform/http.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "http_text.hpp"
#include "platform/file_io.hpp"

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

void Router::handle(std::string path, Handler handler, RouteNeeds needs) {
  routes_[std::move(path)] = Route{std::move(handler), needs};
}

const Route* Router::find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void ReplyRecorder::writeHeader(int code) {
  if (status != 0) return;
  status = code;
  sent = header_;
}

bool ReplyRecorder::flush() {
  writeHeader(200);
  ++flushes;
  return !aborted;
}

bool ReplyRecorder::peerClosed(std::chrono::milliseconds) { return peerGone; }

bool ReplyRecorder::write(std::string_view bytes) {
  if (aborted) return false;
  writeHeader(200);
  if (!head_) body.append(bytes);
  return true;
}

std::uint64_t ReplyRecorder::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (aborted) return 0;
  writeHeader(200);
  if (head_) return count;
  std::uint64_t done = 0;
  std::array<char, 65536> chunk;
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - done));
    const auto read = ReadAt(fd, offset + done, std::span(chunk).first(want), "");
    if (read.err || read.value == 0) break;
    body.append(chunk.data(), read.value);
    done += read.value;
    if (read.value < want) break;
  }
  return done;
}

}  // namespace platform
