// The restorer's fixed configurations, from the quickest to the closest: what
// each sets is stated at RestoreOptions::ForRate.
#pragma once

namespace restore {

enum class Quality { kFast, kNormal, kBest };

}  // namespace restore
