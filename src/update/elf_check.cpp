#include "update/elf_check.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace update {
namespace {

platform::Error refused(const std::string& path, const std::string& why) {
  return platform::Error(path + " is not an executable for this machine: " + why);
}

// Whether [offset, offset + count * size) lies within `fileSize`, without
// overflowing on hostile header values.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t fileSize) {
  if (offset > fileSize) return false;
  if (size != 0 && count > (fileSize - offset) / size) return false;
  return true;
}

platform::Status readAt(int fd, void* buf, std::size_t size, std::uint64_t offset,
                        const std::string& path) {
  auto* out = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::syscallError("read", path);
    if (n == 0) return refused(path, "the file ends early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

platform::Status checkElfExecutable(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::syscallError("stat", path);
  if (!S_ISREG(st.st_mode)) return refused(path, "not a regular file");
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  Elf64_Ehdr eh{};
  if (fileSize < sizeof eh) return refused(path, "too short for an ELF header");
  if (auto err = readAt(fd, &eh, sizeof eh, 0, path); !err.ok()) return err;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return refused(path, "not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64) return refused(path, "not a 64-bit ELF file");
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) return refused(path, "not little-endian");
  if (eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_version != EV_CURRENT)
    return refused(path, "unknown ELF version");
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
    return refused(path, "ELF type " + std::to_string(eh.e_type) + " is not an executable");
  if (eh.e_machine != EM_X86_64)
    return refused(path, "built for machine " + std::to_string(eh.e_machine) + ", not x86-64");

  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return refused(path, "no program headers");
  if (!inside(eh.e_phoff, eh.e_phnum, eh.e_phentsize, fileSize))
    return refused(path, "the program headers lie beyond the end of the file");
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (auto err = readAt(fd, ph.data(), ph.size() * sizeof(Elf64_Phdr), eh.e_phoff, path); !err.ok())
    return err;
  for (const auto& p : ph) {
    if (!inside(p.p_offset, 1, p.p_filesz, fileSize))
      return refused(path, "a segment lies beyond the end of the file");
  }

  // The section headers usually come last, so a cut short file loses them
  // first even when every segment is still whole.
  if (eh.e_shoff != 0) {
    const std::uint64_t count = eh.e_shnum == 0 ? 1 : eh.e_shnum;
    if (!inside(eh.e_shoff, count, eh.e_shentsize, fileSize))
      return refused(path, "the section headers lie beyond the end of the file");
  }
  return {};
}

}  // namespace update
