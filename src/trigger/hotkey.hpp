// Answer triggers: the global hotkey and the answer step.
#pragma once

#include "trigger/current_answer.hpp"
