#pragma once
// The --log option of train and evolve: the metrics record opened before the
// run loads anything, so that a path it cannot take stops the run at once.
#include <string>

#include "core/error.h"
#include "store/metrics_log.h"

namespace q {

// Opens the record at path for appending, creating its missing folders first.
// Errors: "--log {path}：无法创建文件夹 {dir}（{error}）", "--log {path}: {error}".
Result<MetricsLog> open_log_option(const std::string& path);

}  // namespace q
