#pragma once

// Detaches and ends the calling thread. Every worker thread ends here.
[[noreturn]] void closePthread();
