#include "inventory/hardware_lsblk.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "inventory/hardware_units.h"

namespace inventory {
namespace {

using nlohmann::json;

using Member = std::variant<std::string BlockDevice::*, int64_t BlockDevice::*, bool BlockDevice::*,
                            std::vector<std::string> BlockDevice::*>;

struct Field {
  const char* key;
  Member member;
};

// Mountpoints and Children aside, the columns in lsblk's own order.
const Field kFields[] = {
    {"name", &BlockDevice::Name},
    {"kname", &BlockDevice::Kname},
    {"path", &BlockDevice::Path},
    {"maj:min", &BlockDevice::MajMin},
    {"fsavail", &BlockDevice::Fsavail},
    {"fssize", &BlockDevice::Fssize},
    {"fstype", &BlockDevice::Fstype},
    {"fsused", &BlockDevice::Fsused},
    {"fsuse%", &BlockDevice::Fsuse},
    {"mountpoint", &BlockDevice::Mountpoint},
    {"mountpoints", &BlockDevice::Mountpoints},
    {"label", &BlockDevice::Label},
    {"uuid", &BlockDevice::UUID},
    {"ptuuid", &BlockDevice::Ptuuid},
    {"pttype", &BlockDevice::Pttype},
    {"parttype", &BlockDevice::Parttype},
    {"partlabel", &BlockDevice::Partlabel},
    {"partuuid", &BlockDevice::Partuuid},
    {"partflags", &BlockDevice::Partflags},
    {"ra", &BlockDevice::Ra},
    {"ro", &BlockDevice::Ro},
    {"rm", &BlockDevice::Rm},
    {"hotplug", &BlockDevice::Hotplug},
    {"model", &BlockDevice::Model},
    {"serial", &BlockDevice::Serial},
    {"size", &BlockDevice::Size},
    {"state", &BlockDevice::State},
    {"owner", &BlockDevice::Owner},
    {"group", &BlockDevice::Group},
    {"mode", &BlockDevice::Mode},
    {"alignment", &BlockDevice::Alignment},
    {"min-io", &BlockDevice::MinIo},
    {"opt-io", &BlockDevice::OptIo},
    {"phy-sec", &BlockDevice::PhySec},
    {"log-sec", &BlockDevice::LogSec},
    {"rota", &BlockDevice::Rota},
    {"sched", &BlockDevice::Sched},
    {"rq-size", &BlockDevice::RqSize},
    {"type", &BlockDevice::Type},
    {"disc-aln", &BlockDevice::DiscAln},
    {"disc-gran", &BlockDevice::DiscGran},
    {"disc-max", &BlockDevice::DiscMax},
    {"disc-zero", &BlockDevice::DiscZero},
    {"wsame", &BlockDevice::Wsame},
    {"wwn", &BlockDevice::Wwn},
    {"rand", &BlockDevice::Rand},
    {"pkname", &BlockDevice::Pkname},
    {"hctl", &BlockDevice::Hctl},
    {"tran", &BlockDevice::Tran},
    {"subsystems", &BlockDevice::Subsystems},
    {"rev", &BlockDevice::Rev},
    {"vendor", &BlockDevice::Vendor},
    {"zoned", &BlockDevice::Zoned},
};

// What a JSON value is, in the words of the error messages.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a null";
  }
}

platform::Error wrongType(const std::string& where, const json& v, const char* want) {
  return platform::Error("decoding lsblk output: " + where + " is " + kindOf(v) + ", not " + want);
}

platform::Status decodeDevice(const json& object, const std::string& where, BlockDevice& dev);

platform::Status decodeField(const json& v, const std::string& where, const Member& member,
                             BlockDevice& dev) {
  if (v.is_null()) return {};
  if (auto p = std::get_if<std::string BlockDevice::*>(&member)) {
    if (!v.is_string()) return wrongType(where, v, "a string");
    dev.*(*p) = v.get_ref<const std::string&>();
  } else if (auto p = std::get_if<int64_t BlockDevice::*>(&member)) {
    // An integer that fits 64 signed bits; "128" or 1.5 is no such thing.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      dev.*(*p) = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      dev.*(*p) = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      return wrongType(where, v, "a 64-bit integer");
    }
  } else if (auto p = std::get_if<bool BlockDevice::*>(&member)) {
    if (!v.is_boolean()) return wrongType(where, v, "a boolean");
    dev.*(*p) = v.get<bool>();
  } else if (auto p = std::get_if<std::vector<std::string> BlockDevice::*>(&member)) {
    if (!v.is_array()) return wrongType(where, v, "an array of strings");
    auto& list = dev.*(*p);
    list.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      const json& item = v[i];
      // lsblk prints [null] for a device mounted nowhere.
      if (item.is_null()) {
        list.emplace_back();
      } else if (item.is_string()) {
        list.push_back(item.get<std::string>());
      } else {
        return wrongType(where + "[" + std::to_string(i) + "]", item, "a string");
      }
    }
  }
  return {};
}

platform::Status decodeDevices(const json& v, const std::string& where,
                               std::vector<BlockDevice>& into) {
  into.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return wrongType(where, v, "an array of devices");
  into.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto st = decodeDevice(v[i], where + "[" + std::to_string(i) + "]", into[i]); !st.ok()) {
      return st;
    }
  }
  return {};
}

platform::Status decodeDevice(const json& object, const std::string& where, BlockDevice& dev) {
  if (object.is_null()) return {};
  if (!object.is_object()) return wrongType(where, object, "a device object");
  for (const Field& field : kFields) {
    const auto it = object.find(field.key);
    if (it == object.end()) continue;
    if (auto st = decodeField(*it, where + "." + field.key, field.member, dev); !st.ok()) {
      return st;
    }
  }
  if (const auto it = object.find("children"); it != object.end()) {
    return decodeDevices(*it, where + ".children", dev.Children);
  }
  return {};
}

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD. lsblk copies model and serial strings from the device
// as they are, and one odd byte in a USB stick's serial must not cost the
// whole disk list; the JSON reader refuses such bytes outright.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Thrown from the parser's callback to stop it at the nesting limit; caught
// in decodeLsblk, never beyond.
struct TooDeep {};

}  // namespace

platform::Result<LSBLKResult> decodeLsblk(std::string_view output) {
  if (output.size() > kMaxLsblkOutput) {
    return platform::Error("decoding lsblk output: " + std::to_string(output.size()) +
                           " bytes is more than the " + std::to_string(kMaxLsblkOutput) +
                           " a device list can take");
  }
  json doc;
  try {
    const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxLsblkNesting) throw TooDeep{};
      return true;
    };
    doc = json::parse(validUtf8(output), limitDepth);
  } catch (const TooDeep&) {
    return platform::Error("decoding lsblk output: nested more than " +
                           std::to_string(kMaxLsblkNesting) + " levels deep");
  } catch (const std::exception& e) {
    return platform::Error("decoding lsblk output: not JSON", e.what());
  }

  LSBLKResult result;
  if (doc.is_null()) return result;
  if (!doc.is_object()) return wrongType("the output", doc, "an object");
  if (const auto it = doc.find("blockdevices"); it != doc.end()) {
    if (auto st = decodeDevices(*it, "blockdevices", result.Blockdevices); !st.ok()) {
      return st.error();
    }
  }
  return result;
}

int64_t lsblkSizeBytes(std::string_view size) {
  for (const std::string_view unit : {"K", "M", "G", "T", "P"}) {
    if (size.ends_with(unit)) return octets(size.substr(0, size.size() - 1), unit, false);
  }
  return 0;
}

std::vector<Disk> disksFrom(const LSBLKResult& result) {
  std::vector<Disk> disks;
  for (const BlockDevice& dev : result.Blockdevices) {
    if (dev.State.empty() || (dev.Model.empty() && dev.Serial.empty())) continue;
    Disk disk;
    disk.Status = dev.State;
    disk.Capacity = lsblkSizeBytes(dev.Size);
    disk.Model = dev.Model;
    disk.Serial = dev.Serial;
    disk.PartsCount = static_cast<int32_t>(dev.Children.size());
    disks.push_back(std::move(disk));
  }
  return disks;
}

}  // namespace inventory
