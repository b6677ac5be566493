#include "capture.hpp"
namespace wire {
std::unique_ptr<Capture> open_sigrok_session(Input &) { fail("sigrok sessions: not yet"); }
}
