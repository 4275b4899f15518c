/*
 * Defines the pipeline state's constructor and destructor outside the header.
 */
#include "desktop/pipeline/state.hpp"

namespace kb {

PipelineState::PipelineState() = default;
PipelineState::~PipelineState() = default;

}  // namespace kb
