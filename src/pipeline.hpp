// The live meeting pipeline.
#pragma once

#include "pipeline_state.hpp"
