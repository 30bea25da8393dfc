// The NDI output's start at start-up.
#pragma once

#include <memory>

#include "core/app_state.h"
#include "core/host.h"
#include "model/records.h"

namespace ruze::output {

// Creates the NDI handle and the one consumer of its channel (the worker, or the drain when
// ndi_enabled is off).
core::NdiHandle start_ndi_output(core::Host& host, const model::Settings& live,
                                 const std::shared_ptr<core::ClipVolumes>& clip_volumes);

}  // namespace ruze::output
