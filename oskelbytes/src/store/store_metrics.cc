#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

StoreMetrics& StoreMetrics::get() {
  static StoreMetrics metrics;
  return metrics;
}

}  // namespace oskel::bytes
