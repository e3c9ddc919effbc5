// What a long pass calls between batches of groups of row tiles, on the
// calling thread only, with the groups done and the groups in all. It may
// throw to stop the pass (the R layer's interruptPoll() does on a user
// interrupt); nothing is left behind. Its own header, so that a reduction or
// the R layer can name it without including a pass.
#ifndef KESTROVA_POLL_H
#define KESTROVA_POLL_H

#include "row_tiles.h"

#include <functional>

namespace Kestrova {

using Poll = std::function<void(RowIndex done, RowIndex total)>;

}  // namespace Kestrova

#endif
