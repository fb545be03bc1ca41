#pragma once

// The hub's version number, as the version line, the history page and the
// documents the hub writes show it.

constexpr int kQhVersion = 127;
