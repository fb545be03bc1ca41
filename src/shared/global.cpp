#include "shared/global.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "shared/Clock.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/randomNumbers.h"
#include "shared/textHelpers.h"
#include "shared/userFolders.h"

