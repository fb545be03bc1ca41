#pragma once

// A folder that other programs and users write to (upload, monitor,
// markers): made when missing and given mode 0777 whatever the umask,
// through its own descriptor, so that whatever is swapped in at its name
// meanwhile keeps its mode; a folder of another account's keeps its own. Opened by the folder walk: a link below a
// followed root is refused (ELOOP), anything else but a folder with
// ENOTDIR. Returns the O_DIRECTORY descriptor (the caller closes it), or -1
// with errno. Logs nothing.
int openSharedFolder(const char* path);
