#pragma once

// The umbrella header: everything a user of the library needs.
#include <tzssh/ErrorCodes.h>
#include <tzssh/ErrorInfo.h>
#include <tzssh/InputStream.h>
#include <tzssh/SerialQueue.h>
#include <tzssh/TzSFTP.h>
#include <tzssh/TzSFTPFile.h>
#include <tzssh/TzSFTPFileSystemInfo.h>
#include <tzssh/TzSFTPHandle.h>
#include <tzssh/TzSFTPParallel.h>
#include <tzssh/TzSFTPTree.h>
#include <tzssh/TzSSHChannel.h>
#include <tzssh/TzSSHChannelDelegate.h>
#include <tzssh/TzSSHCommandResult.h>
#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHForwarding.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHHostKeyPolicy.h>
#include <tzssh/TzSSHLogger.h>
#include <tzssh/TzSSHSession.h>
#include <tzssh/TzSSHSessionDelegate.h>
#include <tzssh/Version.h>
