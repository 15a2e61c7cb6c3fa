#include "write_hold.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace ovra {
namespace {

struct Joined {
  HeldWriter* writer;
  std::weak_ptr<const void> alive;
};

// The calling thread's hold: its depth and the links that joined it.
struct ThreadHold {
  int depth = 0;
  std::vector<Joined> joined;
};

thread_local ThreadHold t_hold;

}  // namespace

WriteHold::WriteHold() { ++t_hold.depth; }

WriteHold::~WriteHold() {
  if (--t_hold.depth > 0) return;
  // A link called here sends outside any hold; by index, as nothing joins meanwhile.
  for (std::size_t i = 0; i < t_hold.joined.size(); ++i) {
    if (const auto keep = t_hold.joined[i].alive.lock()) t_hold.joined[i].writer->WriteHeld();
  }
  t_hold.joined.clear();
}

bool WriteHold::active() { return t_hold.depth > 0; }

bool WriteHold::Join(HeldWriter* writer, std::weak_ptr<const void> alive) {
  if (t_hold.depth == 0 || alive.expired()) return false;
  for (const Joined& j : t_hold.joined)
    if (j.writer == writer && !j.alive.owner_before(alive) && !alive.owner_before(j.alive))
      return true;
  t_hold.joined.push_back(Joined{writer, std::move(alive)});
  return true;
}

}  // namespace ovra
