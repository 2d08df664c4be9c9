#include "metrics/modules.h"

#include <array>
#include <string>

namespace metrics {
namespace {

using namespace std::string_view_literals;

// File-system types that hold no data of the host's own: memory and kernel
// views, container layers, read-only images, FUSE helpers.
constexpr std::array fsTypeExclude = {
    "tmpfs"sv,           "devtmpfs"sv,    "devfs"sv,       "iso9660"sv,
    "overlay"sv,         "aufs"sv,        "squashfs"sv,    "efivarfs"sv,
    "cgroup2"sv,         "devpts"sv,      "sysfs"sv,       "tracefs"sv,
    "fusectl"sv,         "fuse.portal"sv, "fuse.rclone"sv, "rpc_pipefs"sv,
    "hugetlbfs"sv,       "pstore"sv,      "securityfs"sv,  "proc"sv,
    "fuse.gvfsd-fuse"sv, "configfs"sv,    "debugfs"sv,     "bpf"sv,
    "mqueue"sv,
};

// Loop devices mirror files on other disks; zram is compressed memory.
constexpr std::array diskIoPrefixExclude = {"loop"sv, "zram"sv};
// The loopback interface under its Linux and its Windows-style name.
constexpr std::array netPrefixExclude = {"lo"sv, "Loopback"sv};

template <size_t N>
bool startsWithAny(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  for (std::string_view p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

double percentOf(double part, double total) { return 100.0 * part / total; }

std::vector<MetricPoint> cpuPoints(Time ts, const platform::HostStats& source, const Tags& tags) {
  auto records = source.cpuTimes();
  if (!records.ok()) return {};
  std::vector<MetricPoint> points;
  points.reserve(records->size());
  for (const platform::CpuTimes& t : *records) {
    // Guest time is already inside user time and guest-nice inside nice, so
    // they are left out of the total and taken out of user and nice: the ten
    // shares then add up to 100.
    const double total =
        t.user + t.system + t.nice + t.iowait + t.irq + t.softirq + t.steal + t.idle;
    MetricPoint p("cpu", tags,
                  {field("usage_user", percentOf(t.user - t.guest, total)),
                   field("usage_system", percentOf(t.system, total)),
                   field("usage_idle", percentOf(t.idle, total)),
                   field("usage_nice", percentOf(t.nice - t.guestNice, total)),
                   field("usage_iowait", percentOf(t.iowait, total)),
                   field("usage_irq", percentOf(t.irq, total)),
                   field("usage_softirq", percentOf(t.softirq, total)),
                   field("usage_steal", percentOf(t.steal, total)),
                   field("usage_guest", percentOf(t.guest, total)),
                   field("usage_guest_nice", percentOf(t.guestNice, total))},
                  ts);
    p.addTag("cpu", t.label);
    points.push_back(std::move(p));
  }
  return points;
}

std::vector<MetricPoint> memPoints(Time ts, const platform::HostStats& source, const Tags& tags) {
  auto m = source.virtualMemory();
  if (!m.ok()) return {};
  std::vector<MetricPoint> points;
  points.emplace_back("mem", tags,
                      std::vector<Field>{field("total", m->total), field("free", m->free),
                                         field("available", m->available), field("used", m->used),
                                         field("used_percent", m->usedPercent)},
                      ts);
  return points;
}

std::vector<MetricPoint> swapPoints(Time ts, const platform::HostStats& source, const Tags& tags) {
  auto s = source.swapMemory();
  if (!s.ok()) return {};
  std::vector<MetricPoint> points;
  points.emplace_back(
      "swap", tags,
      std::vector<Field>{field("total", s->total), field("used", s->used), field("free", s->free),
                         field("used_percent", s->usedPercent)},
      ts);
  return points;
}

std::vector<MetricPoint> diskPoints(Time ts, const platform::HostStats& source, const Tags& tags) {
  auto disks = source.diskUsage(fsTypeExclude);
  if (!disks.ok()) return {};
  std::vector<MetricPoint> points;
  points.reserve(disks->usage.size());
  for (size_t i = 0; i < disks->usage.size(); ++i) {
    const platform::DiskUsage& u = disks->usage[i];
    std::string_view device = disks->partitions[i]->device;
    if (device.starts_with("/dev/")) device.remove_prefix(5);
    MetricPoint p("disk", tags,
                  {field("total", u.total), field("free", u.free), field("used", u.used),
                   field("used_percent", u.usedPercent)},
                  ts);
    p.addTag("device", std::string(device));
    p.addTag("path", u.path);
    p.addTag("fstype", u.fsType);
    points.push_back(std::move(p));
  }
  return points;
}

std::vector<MetricPoint> diskIoPoints(Time ts, const platform::HostStats& source,
                                      const Tags& tags) {
  auto devices = source.diskIoCounters();
  if (!devices.ok()) return {};
  std::vector<MetricPoint> points;
  points.reserve(devices->size());
  for (const platform::DiskIoCounters& d : *devices) {
    if (startsWithAny(d.name, diskIoPrefixExclude)) continue;
    MetricPoint p(
        "diskio", tags,
        {field("reads", d.reads), field("writes", d.writes), field("read_bytes", d.readBytes),
         field("write_bytes", d.writeBytes), field("read_time", d.readTime),
         field("write_time", d.writeTime), field("io_time", d.ioTime)},
        ts);
    p.addTag("device", d.name);
    points.push_back(std::move(p));
  }
  return points;
}

std::vector<MetricPoint> netPoints(Time ts, const platform::HostStats& source, const Tags& tags) {
  auto interfaces = source.netIoCounters();
  if (!interfaces.ok()) return {};
  std::vector<MetricPoint> points;
  points.reserve(interfaces->size());
  for (const platform::NetIoCounters& n : *interfaces) {
    if (startsWithAny(n.name, netPrefixExclude)) continue;
    MetricPoint p("net", tags,
                  {field("bytes_recv", n.bytesRecv), field("bytes_sent", n.bytesSent),
                   field("packets_recv", n.packetsRecv), field("packets_sent", n.packetsSent),
                   field("err_in", n.errIn), field("err_out", n.errOut), field("drop_in", n.dropIn),
                   field("drop_out", n.dropOut)},
                  ts);
    p.addTag("interface", n.name);
    points.push_back(std::move(p));
  }
  return points;
}

}  // namespace

std::vector<MetricPoint> modulePoints(std::string_view name, Time timestamp,
                                      const platform::HostStats& source, const Tags& globalTags) {
  if (name == "cpu") return cpuPoints(timestamp, source, globalTags);
  if (name == "disk") return diskPoints(timestamp, source, globalTags);
  if (name == "diskio") return diskIoPoints(timestamp, source, globalTags);
  if (name == "mem") return memPoints(timestamp, source, globalTags);
  if (name == "net") return netPoints(timestamp, source, globalTags);
  if (name == "swap") return swapPoints(timestamp, source, globalTags);
  return {};
}

std::vector<MetricPoint> modulePoints(std::string_view name, Time timestamp,
                                      const platform::HostStats& source) {
  return modulePoints(name, timestamp, source, GlobalTags());
}

}  // namespace metrics
