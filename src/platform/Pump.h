#pragma once
// Called between the short waits of a network call and at the download's fixed points.
// The window passes one that processes pending events; the CLI one that draws progress or
// does nothing; tests one that counts calls.

#include <functional>

namespace platform {
using Pump = std::function<void()>;
}
