// The broker's queues are the shared bounded channel; these names keep its code and tests unqualified.
#pragma once

#include "kiv/base/channel.hpp"

namespace kiv::broker {

using kiv::Channel;
using kiv::channel_weight;
using kiv::kNoWeightLimit;
using kiv::Offer;
using kiv::RecvEnd;

}  // namespace kiv::broker
