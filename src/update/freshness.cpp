// Whether the store's signed build is still current: "now" from the clock and the signed times seen, and the
// latest of those kept in state.json.
#include "base/json_file.h"
#include "update/state_dir.h"
#include "update/updater.h"

namespace tarv {

const Error errStaleStore = Error::sentinel("подписанная сборка на складе обновлений устарела");

freshness judgeFreshness(int64_t clock, int64_t seen, std::optional<int64_t> signedAt, std::optional<int64_t> expires) {
  freshness f;
  f.seen = seen;
  if (signedAt) f.seen = std::max(f.seen, std::min(*signedAt, clock + kClockAllowanceSeconds));
  f.now = std::max(clock, f.seen);
  f.expired = expires && f.now > *expires;
  return f;
}

void Updater::recordSeen(int64_t seen) const {
  state st;
  // A lost state.json is written again by the install with the floor it derives; a signed time is not worth a
  // state.json that would lower that floor.
  if (!readJSON(dir({stateDir::kState}), st)) return;
  if (parseUTC(st.Seen).value_or(0) >= seen) return;
  st.Seen = formatUTC(seen);
  (void)writeJSON(dir({stateDir::kState}), st);
}

}  // namespace tarv
