#include "capture.hpp"
namespace wire {
std::unique_ptr<Capture> open_csv(Input &) { fail("CSV: not yet"); }
}
