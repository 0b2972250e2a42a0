#include "db/maintenance.h"

namespace vorlakdb::db {

std::shared_ptr<MaintenanceSerial> MaintenanceSerial::create() {
  return std::shared_ptr<MaintenanceSerial>(new MaintenanceSerial());
}

SerialLease MaintenanceSerial::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return !busy_; });
  busy_ = true;
  return SerialLease(shared_from_this());
}

std::optional<SerialLease> MaintenanceSerial::try_acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy_) return std::nullopt;
  busy_ = true;
  return SerialLease(shared_from_this());
}

bool MaintenanceSerial::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

void MaintenanceSerial::end_lease() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  freed_.notify_all();
}

}  // namespace vorlakdb::db
