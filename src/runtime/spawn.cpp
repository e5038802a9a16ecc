#include "runtime/spawn.hpp"

#include "log/log.hpp"

namespace vtr::runtime {

void report_task_end(const std::string& name, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::get(log::kRuntime)->error("Aufgabe „{}“ unerwartet beendet: {}", name, x.what());
    } catch (...) {
        log::get(log::kRuntime)->error("Aufgabe „{}“ unerwartet beendet", name);
    }
}

}  // namespace vtr::runtime
