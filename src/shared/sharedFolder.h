#pragma once

// A folder that other programs and users write to (upload, monitor,
// markers): made when missing and then given mode 0777 whatever the umask,
// through its own descriptor, so that whatever is swapped in at its name
// meanwhile keeps its mode. A folder that was there already, the hub's from
// an earlier start or one the operator made or named, keeps its mode and
// owner. Opened by the folder walk: a link below a followed root is refused
// (ELOOP), anything else but a folder with ENOTDIR. Returns the O_DIRECTORY
// descriptor (the caller closes it), or -1 with errno. Logs nothing.
int openSharedFolder(const char* path);
