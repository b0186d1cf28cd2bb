/*
 * Turns the backend's SystemView snapshots into stable object ids and answers property queries
 * from the last snapshot, all under one mutex. idFor maps "d:"- and "p:"-prefixed keys to ids
 * drawn from one counter, which taps and aggregates also use, and keys_ maps each id back to its
 * key. update compares the new snapshot with seen_, collects the matching listener calls into
 * Notices through note, and then replaces seen_. The getters read seen_, taps_, aggregates_ and
 * keys_. Notices are returned rather than run, so the caller can post them after the lock is
 * released.
 */
#include "platform/device_model.h"

#include <algorithm>

namespace tavlo {

// n is the smaller of the whole 4-byte slots in the buffer and the ids on hand. For example, 3 ids
// into size 10 gives n = 2 and writes 8 bytes. Data may be null only when nothing would be
// written, so size 0 with null data succeeds and reports 0.
Status putIds(const std::vector<AudioObjectId>& ids, uint32_t& size, void* data) {
  uint32_t n = std::min<uint32_t>(size / 4, uint32_t(ids.size()));
  if (n && !data) return kBadSize;
  if (n) std::memcpy(data, ids.data(), size_t(n) * 4);
  // Size becomes the bytes written, not the bytes offered.
  size = n * 4;
  return 0;
}

// Each closure captures its own copy of the listener pointer and address, so it stays valid after
// calls_ is cleared. The listener gets a one-element span. Clearing makes a second post() call
// nothing.
void Notices::post() {
  for (auto& [queue, fn, address] : calls_)
    queue->async(
        [fn = fn, address = address] { (*fn)(std::span<const PropertyAddress>(&address, 1)); });
  calls_.clear();
}

// Appends after the calls already held, in their order, and empties `more` so its calls cannot be
// posted twice.
Notices& Notices::operator+=(Notices&& more) {
  for (auto& call : more.calls_) calls_.push_back(std::move(call));
  more.calls_.clear();
  return *this;
}

// Caller holds mu_. An unknown key takes the next counter value, and both maps are written
// together so keys_ stays the inverse of ids_. The counter only grows, so an id is never handed
// out again, even after its key is forgotten.
AudioObjectId DeviceModel::idFor(const std::string& key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  AudioObjectId id = nextId_++;
  ids_[key] = id;
  keys_[id] = key;
  return id;
}

// The prefix keeps device keys and process ids apart in ids_, so a device keyed "10" and pid 10
// get different ids.
AudioObjectId DeviceModel::deviceId(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return idFor("d:" + key);
}

AudioObjectId DeviceModel::processId(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  return idFor("p:" + std::to_string(pid));
}

// An unknown key does nothing. The id may still sit in seen_, but present() also checks keys_,
// which hides it.
void DeviceModel::forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = ids_.find(key); it != ids_.end()) {
    keys_.erase(it->second);
    ids_.erase(it);
  }
}

void DeviceModel::forgetDevice(const std::string& key) {
  forget("d:" + key);
}

void DeviceModel::forgetProcess(int32_t pid) {
  forget("p:" + std::to_string(pid));
}

// Caller holds mu_. Matches on object and selector only, ignoring scope and element, and copies
// each matching listener's own address into the call.
void DeviceModel::note(Notices& out, AudioObjectId object, uint32_t selector) const {
  for (auto& l : listeners_)
    if (l.object == object && l.address.selector == selector)
      out.calls_.emplace_back(l.queue, l.fn, l.address);
}

ModelChanges DeviceModel::update(const SystemView& view) {
  std::lock_guard<std::mutex> lock(mu_);
  Seen now;
  for (auto& d : view.devices) {
    AudioObjectId id = idFor("d:" + d.key);
    // The id is made before the duplicate check, so a repeated key reuses the first entry's id and
    // its later entry is dropped.
    if (now.byId.count(id)) continue;  // a key given twice: the first counts
    now.devices.push_back(id);
    now.byId[id] = d;
    // The empty check stops an empty default from matching a device whose key is empty. A default
    // key not in the view leaves the id at 0.
    if (!view.defaultInput.empty() && d.key == view.defaultInput) now.in = id;
    if (!view.defaultOutput.empty() && d.key == view.defaultOutput) now.out = id;
  }
  for (int32_t pid : view.processes) {
    AudioObjectId id = idFor("p:" + std::to_string(pid));
    // Drops repeated pids and keeps the first-seen order. Process list changes produce no notice.
    if (std::find(now.processes.begin(), now.processes.end(), id) == now.processes.end())
      now.processes.push_back(id);
  }

  ModelChanges changes;
  // Compares ids, so unplugging the default turns it to 0 and counts as a change.
  changes.defaultOutput = now.out != seen_.out;
  changes.defaultInput = now.in != seen_.in;
  auto idsOf = [](const Seen& s) {
    std::set<AudioObjectId> ids;
    for (auto& [id, _] : s.byId) ids.insert(id);
    return ids;
  };
  // Compares id sets, so reordering devices, or changing a name or rate, does not count as a
  // device list change.
  changes.devices = idsOf(now) != idsOf(seen_);
  for (auto& [id, d] : now.byId) {
    auto was = seen_.byId.find(id);
    // Only devices present in both views can be rerated; a newly added device never is.
    if (was != seen_.byId.end() && was->second.rate != d.rate) changes.rerated.push_back(id);
  }
  // Notices are gathered in this order: default output, default input, device list, then each
  // rerated device.
  if (changes.defaultOutput)
    note(changes.notices, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  if (changes.defaultInput)
    note(changes.notices, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  if (changes.devices)
    note(changes.notices, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  for (AudioObjectId id : changes.rerated)
    note(changes.notices, id, kAudioDevicePropertyNominalSampleRate);
  // Replaced only after every comparison above has read the old view.
  seen_ = std::move(now);
  return changes;
}

// Checks run in this order: system, taps, aggregates, then keys. Taps and aggregates have no key,
// and a remembered device counts as a device even when the last view lacked it.
DeviceModel::Kind DeviceModel::kindOf(AudioObjectId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (id == kAudioObjectSystemObject) return Kind::system;
  if (taps_.count(id)) return Kind::tap;
  if (aggregates_.count(id)) return Kind::aggregate;
  auto key = keys_.find(id);
  if (key == keys_.end()) return Kind::none;
  return key->second[0] == 'd' ? Kind::device : Kind::process;
}

// Caller holds mu_. Returns the device only when the last view had it and its key is still
// remembered.
const DeviceView* DeviceModel::present(AudioObjectId id) const {
  auto it = seen_.byId.find(id);
  // A device forgotten since the last view is not here either.
  if (it == seen_.byId.end() || !keys_.count(id)) return nullptr;
  return &it->second;
}

std::optional<DeviceView> DeviceModel::device(AudioObjectId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* d = present(id)) return *d;
  return std::nullopt;
}

AudioObjectId DeviceModel::defaultInput() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A default that has since been forgotten reads as 0.
  return present(seen_.in) ? seen_.in : 0;
}

AudioObjectId DeviceModel::defaultOutput() const {
  std::lock_guard<std::mutex> lock(mu_);
  return present(seen_.out) ? seen_.out : 0;
}

std::optional<int32_t> DeviceModel::pidOf(AudioObjectId process) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = keys_.find(process);
  // Checks the "p:" prefix, then parses the rest. This works for a process missing from the view
  // as long as its key is remembered.
  if (key == keys_.end() || key->second.rfind("p:", 0) != 0) return std::nullopt;
  return int32_t(std::stol(key->second.substr(2)));
}

AudioObjectId DeviceModel::addTap(const TapDescription& description, const AudioFormat& format) {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses the same counter as devices and processes, but enters nothing in ids_ or keys_.
  AudioObjectId id = nextId_++;
  taps_[id] = Tap{description, format};
  return id;
}

// Shared by taps_ and aggregates_. When nothing is erased, the listeners are left alone; otherwise
// every listener on the id goes, whatever its address.
template <typename Objects>
bool DeviceModel::remove(Objects& objects, AudioObjectId id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!objects.erase(id)) return false;
  std::erase_if(listeners_, [id](const Listening& l) { return l.object == id; });
  return true;
}

bool DeviceModel::removeTap(AudioObjectId tap) {
  return remove(taps_, tap);
}

std::optional<TapDescription> DeviceModel::tap(AudioObjectId tap) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = taps_.find(tap);
  if (it == taps_.end()) return std::nullopt;
  return it->second.description;
}

AudioObjectId DeviceModel::tapWithUuid(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(mu_);
  AudioObjectId found = 0;
  // taps_ is ordered by id and ids only grow, so the last match is the most recently added tap.
  for (auto& [id, t] : taps_)
    if (t.description.uuid == uuid) found = id;  // the newest of equals
  return found;
}

Notices DeviceModel::setTapFormat(AudioObjectId tap, const AudioFormat& format) {
  std::lock_guard<std::mutex> lock(mu_);
  Notices out;
  auto it = taps_.find(tap);
  if (it == taps_.end()) return out;
  AudioFormat& was = it->second.format;
  // Only sample rate, channel count and interleaving are compared. When all three match, nothing
  // is stored or noted.
  if (was.sampleRate == format.sampleRate && was.channels == format.channels &&
      was.interleaved == format.interleaved)
    return out;
  was = format;
  note(out, tap, kAudioTapPropertyFormat);
  return out;
}

size_t DeviceModel::tapCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taps_.size();
}

AudioObjectId DeviceModel::addAggregate(const Dictionary& description, std::optional<double> rate) {
  std::lock_guard<std::mutex> lock(mu_);
  AudioObjectId id = nextId_++;
  // lastRate starts at the given rate, or 0 for none, so a later set to that same rate stays
  // silent.
  aggregates_[id] = Aggregate{description, rate, rate.value_or(0)};
  return id;
}

bool DeviceModel::removeAggregate(AudioObjectId aggregate) {
  return remove(aggregates_, aggregate);
}

Notices DeviceModel::setAggregateRate(AudioObjectId aggregate, std::optional<double> rate) {
  std::lock_guard<std::mutex> lock(mu_);
  Notices out;
  auto it = aggregates_.find(aggregate);
  if (it == aggregates_.end()) return out;
  // The rate is stored even when it is none, but lastRate moves only on a value. So 48000, then
  // none, then 48000 notes nothing, while 96000 next notes once.
  it->second.rate = rate;
  if (rate && *rate != it->second.lastRate) {
    it->second.lastRate = *rate;
    note(out, aggregate, kAudioDevicePropertyNominalSampleRate);
  }
  return out;
}

size_t DeviceModel::aggregateCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aggregates_.size();
}

std::vector<AudioObjectId> DeviceModel::deviceList() const {
  std::vector<AudioObjectId> ids;
  // byId is a map, so the list is in ascending id order, not view order. Forgotten ids are
  // filtered out.
  for (auto& [id, _] : seen_.byId)
    if (present(id)) ids.push_back(id);
  return ids;
}

std::vector<AudioObjectId> DeviceModel::processList() const {
  std::vector<AudioObjectId> ids;
  // View order, dropping pids forgotten since the last view.
  for (AudioObjectId id : seen_.processes)
    if (keys_.count(id)) ids.push_back(id);
  return ids;
}

std::vector<AudioObjectId> DeviceModel::streamsOf(AudioObjectId id, const DeviceView& d,
                                                  uint32_t scope) const {
  std::vector<AudioObjectId> ids;
  // Stream ids are derived, not stored: id 100 gives input stream 1601 and output stream 1602. Any
  // scope other than output includes input when input channels exist, and vice versa, so the
  // global scope can yield both.
  if (scope != kAudioObjectPropertyScopeOutput && d.inputChannels) ids.push_back(id * 16 + 1);
  if (scope != kAudioObjectPropertyScopeInput && d.outputChannels) ids.push_back(id * 16 + 2);
  return ids;
}

Status DeviceModel::getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                        uint32_t& size) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Zeroed first, so every failure reports size 0.
  size = 0;
  if (object == kAudioObjectSystemObject) {
    switch (address.selector) {
      case kAudioHardwarePropertyDevices:
        // Built from the same lists getPropertyData writes, so a buffer of this size holds the
        // whole reply.
        size = uint32_t(deviceList().size() * 4);
        return 0;
      case kAudioHardwarePropertyProcessObjectList:
        size = uint32_t(processList().size() * 4);
        return 0;
      case kAudioHardwarePropertyDefaultInputDevice:
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyTranslatePIDToProcessObject:
      case kAudioHardwarePropertyTranslateUIDToDevice:
        size = 4;
        return 0;
    }
    return kUnknownProperty;
  }
  if (auto* d = present(object)) {
    if (address.selector == kAudioDevicePropertyStreams) {
      size = uint32_t(streamsOf(object, *d, address.scope).size() * 4);
      return 0;
    }
    if (address.selector == kAudioDevicePropertyNominalSampleRate) {
      size = 8;
      return 0;
    }
    return kUnknownProperty;
  }
  if (taps_.count(object)) {
    if (address.selector != kAudioTapPropertyFormat) return kUnknownProperty;
    size = sizeof(AudioStreamBasicDescription);
    return 0;
  }
  if (aggregates_.count(object)) {
    if (address.selector != kAudioDevicePropertyNominalSampleRate) return kUnknownProperty;
    // Reports 8 even while the aggregate has no rate, though reading that rate then fails.
    size = 8;
    return 0;
  }
  return kBadObject;
}

Status DeviceModel::getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                    const Qualifier& qualifier, uint32_t& size, void* data) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (object == kAudioObjectSystemObject) {
    switch (address.selector) {
      case kAudioHardwarePropertyDefaultOutputDevice:
        // A default forgotten since the last view reads as 0.
        return put(present(seen_.out) ? seen_.out : 0, size, data);
      case kAudioHardwarePropertyDefaultInputDevice:
        return put(present(seen_.in) ? seen_.in : 0, size, data);
      case kAudioHardwarePropertyDevices:
        return putIds(deviceList(), size, data);
      case kAudioHardwarePropertyProcessObjectList:
        return putIds(processList(), size, data);
      case kAudioHardwarePropertyTranslatePIDToProcessObject: {
        auto* pid = std::get_if<int32_t>(&qualifier);
        // The qualifier must hold a pid; any other alternative is refused.
        if (!pid) return kBadSize;
        AudioObjectId found = 0;
        // Looks up ids_ directly, so no id is made. A remembered pid missing from the current
        // process list translates to 0.
        if (auto it = ids_.find("p:" + std::to_string(*pid)); it != ids_.end()) {
          auto ps = processList();
          if (std::find(ps.begin(), ps.end(), it->second) != ps.end()) found = it->second;
        }
        return put(found, size, data);
      }
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        auto* uid = std::get_if<std::string>(&qualifier);
        if (!uid) return kBadSize;
        AudioObjectId found = 0;
        // View order, so the first device carrying the UID wins over later duplicates.
        for (AudioObjectId id : seen_.devices)
          if (present(id) && seen_.byId.at(id).uid == *uid) {
            found = id;
            break;
          }
        return put(found, size, data);
      }
    }
    return kUnknownProperty;
  }
  if (auto* d = present(object)) {
    switch (address.selector) {
      case kAudioDevicePropertyNominalSampleRate:
        return put(d->rate, size, data);
      case kAudioDevicePropertyDeviceCanBeDefaultDevice: {
        // An input or output scope requires channels in that direction, and any other scope
        // passes. The result is then combined with canBeDefault, so a device flagged false reads 0
        // in every scope.
        bool streams = address.scope == kAudioObjectPropertyScopeInput    ? d->inputChannels > 0
                       : address.scope == kAudioObjectPropertyScopeOutput ? d->outputChannels > 0
                                                                          : true;
        return put(uint32_t(streams && d->canBeDefault), size, data);
      }
      case kAudioDevicePropertyStreams:
        return putIds(streamsOf(object, *d, address.scope), size, data);
    }
    return kUnknownProperty;
  }
  if (auto it = taps_.find(object); it != taps_.end()) {
    if (address.selector != kAudioTapPropertyFormat) return kUnknownProperty;
    return put(streamDescription(it->second.format), size, data);
  }
  if (auto it = aggregates_.find(object); it != aggregates_.end()) {
    if (address.selector != kAudioDevicePropertyNominalSampleRate) return kUnknownProperty;
    auto& rate = it->second.rate;
    // No rate, or a rate not above 0 (NaN included), is refused.
    if (!rate || !(*rate > 0)) return kBadDevice;
    return put(*rate, size, data);
  }
  // Only ids remembered but absent from the view reach this point. Process objects answer just
  // their pid, taken from the key, whether or not they are still in the view.
  auto key = keys_.find(object);
  if (key == keys_.end()) return kBadObject;
  if (key->second[0] == 'd') return kBadDevice;  // a device that is not here now
  if (address.selector != kAudioProcessPropertyPID) return kUnknownProperty;
  return put(int32_t(std::stol(key->second.substr(2))), size, data);
}

Status DeviceModel::getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                    std::optional<std::string>& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Reset first, so a failure, or a device without a name, leaves no text.
  text.reset();
  if (auto* d = present(object)) {
    if (address.selector == kAudioDevicePropertyDeviceUID) {
      text = d->uid;
      return 0;
    }
    if (address.selector == kAudioObjectPropertyName) {
      text = d->name;
      return 0;
    }
    return kUnknownProperty;
  }
  if (auto it = aggregates_.find(object); it != aggregates_.end()) {
    auto& desc = it->second.description;
    // The UID selector reads the UID key, and any other selector reads the name key. The status is
    // always 0, and a missing or non-string value leaves no text.
    const char* key = address.selector == kAudioDevicePropertyDeviceUID
                          ? kAudioAggregateDeviceUIDKey
                          : kAudioAggregateDeviceNameKey;
    if (desc.contains(key) && desc[key].is_string()) text = desc[key].get<std::string>();
    return 0;
  }
  if (auto it = taps_.find(object); it != taps_.end()) {
    // Other selectors on a tap also return 0 with no text.
    if (address.selector == kAudioDevicePropertyDeviceUID) text = it->second.description.uuid;
    if (address.selector == kAudioObjectPropertyName) text = it->second.description.name;
    return 0;
  }
  if (object == kAudioObjectSystemObject) return kUnknownProperty;
  auto key = keys_.find(object);
  if (key == keys_.end()) return kBadObject;
  return key->second[0] == 'd' ? kBadDevice : kUnknownProperty;
}

Status DeviceModel::addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                        Queue& queue, ListenerPtr listener) {
  // Checked before locking. Valid objects are the system object, any remembered key (present or
  // not), taps and aggregates.
  if (!listener) return kInvalidValue;
  std::lock_guard<std::mutex> lock(mu_);
  if (object != kAudioObjectSystemObject && !keys_.count(object) && !taps_.count(object) &&
      !aggregates_.count(object))
    return kBadObject;
  // Duplicates are not merged: the same listener added twice is called twice and needs two
  // removals.
  listeners_.push_back(Listening{object, address, &queue, std::move(listener)});
  return 0;
}

Status DeviceModel::removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                           Queue& queue, const ListenerPtr& listener) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    // All four must match: the object, the whole address, the queue by pointer, and the listener
    // by pointer identity. Only the first match is erased.
    if (it->object == object && it->address == address && it->queue == &queue &&
        it->fn == listener) {
      listeners_.erase(it);
      return 0;
    }
  }
  return kBadObject;
}

size_t DeviceModel::listenerCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listeners_.size();
}

}  // namespace tavlo
