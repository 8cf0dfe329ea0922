// The cached device lists. Every rebuild makes a complete new list and puts it in place under a
// short lock; a reader takes its own reference to the list it works on, so a rebuild never changes a
// list under its reader.
#include <algorithm>
#include <mutex>

#include "native-media/av_capture/internal.hpp"

namespace quorvan::native_media::av_capture {

namespace dev = platform::devices;
using List = std::shared_ptr<const std::vector<dev::Device>>;

DeviceSource platform_device_source() {
  return DeviceSource{
      [] { return dev::discover_cameras(); },        [] { return dev::discover_microphones(); },
      [] { return dev::discover_phones(); },         [] { return dev::system_default_camera(); },
      [] { return dev::system_default_microphone(); }, [] { return dev::allow_phone_devices(); },
  };
}

namespace {

struct Lists {
  std::mutex mutex;
  DeviceSource source = platform_device_source();
  List cameras, microphones, phones;  // null until first built
};

Lists& lists() {
  static Lists l;
  return l;
}

DeviceSource current_source() {
  std::lock_guard lock(lists().mutex);
  return lists().source;
}

List get(List Lists::*which) {
  std::lock_guard lock(lists().mutex);
  return lists().*which;
}

void put(List Lists::*which, List list) {
  std::lock_guard lock(lists().mutex);
  lists().*which = std::move(list);
}

bool is_built_in(const std::string& name) {
  return name.find("Built-in") != std::string::npos || name.find("MacBook") != std::string::npos ||
         name.find("Microphone interne") != std::string::npos;
}

bool precedes(const std::string& a, const std::string& b) {
  bool ab = is_built_in(a), bb = is_built_in(b);
  if (ab != bb) return ab;
  return a < b;  // plain, case-sensitive byte order
}

List build_cameras() {
  auto list = std::make_shared<std::vector<dev::Device>>(current_source().cameras());
  log().info("[AVCDevices] Found {} camera devices", list->size());
  put(&Lists::cameras, list);
  return list;
}

List build_microphones() {
  auto list = std::make_shared<std::vector<dev::Device>>();
  for (auto& d : current_source().microphones()) {
    log().info("[AVCDevices] Found audio device: {} (ID: {})", d.name, d.unique_id);
    list->push_back(std::move(d));
  }
  std::stable_sort(list->begin(), list->end(),
                   [](const dev::Device& a, const dev::Device& b) { return precedes(a.name, b.name); });
  log().info("[AVCDevices] Found {} microphone devices total", list->size());
  put(&Lists::microphones, list);
  return list;
}

List build_phones() {
  avc_enable_ios_devices();
  auto list = std::make_shared<std::vector<dev::Device>>();
  for (auto& d : current_source().phones()) {
    log().info("[AVCDevices] Found iOS device: {} (ID: {})", d.name, d.unique_id);
    list->push_back(std::move(d));
  }
  log().info("[AVCDevices] Found {} iOS devices", list->size());
  put(&Lists::phones, list);
  return list;
}

DeviceInfo info_of(const dev::Device& d, bool is_default) {
  return DeviceInfo{cut_text(d.unique_id), cut_text(d.name), is_default};
}

std::optional<DeviceInfo> fill(const List& list, std::int32_t index) {
  if (index < 0 || !list || static_cast<std::size_t>(index) >= list->size()) return std::nullopt;
  return info_of((*list)[static_cast<std::size_t>(index)], index == 0);
}

std::optional<dev::Device> resolve(std::string_view id, List list, List (*build)(),
                                   std::function<std::optional<dev::Device>()> system_default) {
  if (!list || list->empty()) list = build();
  auto wanted = id_text(id);
  if (wanted) {
    for (const auto& d : *list)
      if (d.unique_id == *wanted) return d;
    // An unknown id takes the first listed device, never the system default.
    if (!list->empty()) return list->front();
    return std::nullopt;
  }
  if (!list->empty()) return list->front();
  if (system_default) return system_default();
  return std::nullopt;
}

std::optional<DeviceInfo> found(const std::optional<dev::Device>& d) {
  if (!d) return std::nullopt;
  return info_of(*d, false);
}

}  // namespace

void set_device_source(DeviceSource source) {
  std::lock_guard lock(lists().mutex);
  lists().source = std::move(source);
  lists().cameras = nullptr;
  lists().microphones = nullptr;
  lists().phones = nullptr;
}

std::optional<dev::Device> resolve_camera(std::string_view id) {
  return resolve(id, get(&Lists::cameras), &build_cameras, current_source().default_camera);
}
std::optional<dev::Device> resolve_microphone(std::string_view id) {
  return resolve(id, get(&Lists::microphones), &build_microphones, current_source().default_microphone);
}
std::optional<dev::Device> resolve_phone(std::string_view id) {
  return resolve(id, get(&Lists::phones), &build_phones, nullptr);
}

void avc_refresh_camera_devices() { build_cameras(); }
void avc_refresh_microphone_devices() { build_microphones(); }

void avc_enable_ios_devices() {
  auto allow = current_source().allow_phones;
  int status = allow ? allow() : 0;
  if (status != 0) log().error("[AVCDevices] Failed to enable iOS capture devices (status: {})", status);
}

void avc_refresh_ios_devices() { build_phones(); }

std::int32_t avc_get_camera_count() { return static_cast<std::int32_t>(build_cameras()->size()); }
std::int32_t avc_get_microphone_count() { return static_cast<std::int32_t>(build_microphones()->size()); }
std::int32_t avc_get_ios_device_count() { return static_cast<std::int32_t>(build_phones()->size()); }

std::optional<DeviceInfo> avc_get_camera_at_index(std::int32_t index) {
  auto list = get(&Lists::cameras);
  if (!list) list = build_cameras();
  return fill(list, index);
}
std::optional<DeviceInfo> avc_get_microphone_at_index(std::int32_t index) {
  auto list = get(&Lists::microphones);
  if (!list) list = build_microphones();
  return fill(list, index);
}
std::optional<DeviceInfo> avc_get_ios_device_at_index(std::int32_t index) {
  auto list = get(&Lists::phones);
  if (!list) list = build_phones();
  return fill(list, index);
}

std::optional<DeviceInfo> avc_find_camera_device(std::string_view device_id) {
  return found(resolve_camera(device_id));
}
std::optional<DeviceInfo> avc_find_microphone_device(std::string_view device_id) {
  return found(resolve_microphone(device_id));
}
std::optional<DeviceInfo> avc_find_ios_device(std::string_view device_id) { return found(resolve_phone(device_id)); }

bool avc_microphone_precedes(std::string_view a, std::string_view b) { return precedes(std::string(a), std::string(b)); }

}  // namespace quorvan::native_media::av_capture
