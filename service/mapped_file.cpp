#include "service/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qvservice {
namespace {

// The mappings the SIGBUS handler may mend: begin and end addresses, 0 when free, and whether
// a read past the file's end was mended.
struct Slot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
constexpr size_t kSlots = 4096;
std::array<Slot, kSlots> slots;
struct sigaction previous_action {};

// A read past the end of a shortened file: a page of zeros in the place of the lost one. A
// SIGBUS anywhere else is given to the handler before ours (by default, the end).
void OnBusError(int number, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) {
      continue;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* const lost = reinterpret_cast<void*>(address & ~(page - 1));
    if (mmap(lost, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.cut.store(true, std::memory_order_release);
      return;
    }
  }
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(number, info, context);
  } else if (previous_action.sa_handler != SIG_IGN && previous_action.sa_handler != SIG_DFL &&
             previous_action.sa_handler != nullptr) {
    previous_action.sa_handler(number);
  } else {
    signal(SIGBUS, SIG_DFL);  // the fault comes again on return, and ends the process
  }
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
  });
}

std::mutex slots_taken;

int TakeSlot(uintptr_t begin, uintptr_t end) {
  std::lock_guard<std::mutex> lock(slots_taken);
  for (size_t i = 0; i < kSlots; ++i) {
    if (slots[i].begin.load() != 0) continue;
    // The end first, then the begin that makes the slot live.
    slots[i].end.store(end, std::memory_order_release);
    slots[i].cut.store(false, std::memory_order_release);
    slots[i].begin.store(begin, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string MappedFile::Map(int fd, uint64_t offset, uint64_t size) {
  if (size == 0) return "";
  InstallHandler();
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = offset & ~(page - 1);
  length_ = static_cast<size_t>(offset - start + size);
  void* const mapped = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) {
    length_ = 0;
    return std::string("cannot map the passed file: ") + std::strerror(errno);
  }
  base_ = static_cast<char*>(mapped);
  slot_ = TakeSlot(reinterpret_cast<uintptr_t>(base_), reinterpret_cast<uintptr_t>(base_) + length_);
  if (slot_ < 0) {
    munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
    return "too many passed files are mapped at once";
  }
  data_ = base_ + (offset - start);
  size_ = static_cast<size_t>(size);
  return "";
}

bool MappedFile::Cut() const {
  return slot_ >= 0 && slots[static_cast<size_t>(slot_)].cut.load(std::memory_order_acquire);
}

MappedFile::~MappedFile() {
  if (base_ == nullptr) return;
  slots[static_cast<size_t>(slot_)].begin.store(0, std::memory_order_release);
  munmap(base_, length_);
}

}  // namespace qvservice
