/*
 * Turns an errno value into the name of its macro, such as "ENOENT", by searching a constant
 * table. The preprocessor picks the entries from what the host's cerrno defines, so the table
 * differs between platforms while the search stays the same. Nothing is allocated or changed at
 * run time, so calls from several threads do not disturb each other.
 */
#include "abstract/utils/errnoname.h"

#include <cerrno>

namespace {

// One table row. The name points to a string literal, which lives as long as the program, so
// callers may keep the pointer and must not free it.
struct ErrnoName {
  int value;
  const char* name;
};

// The known names in macOS numbering order. Where the host gives
// two names one value (ENOTSUP and EOPNOTSUPP on Linux), the earlier entry
// wins.
#define ERRNO_NAME(e) {e, #e},
// ERRNO_NAME uses its argument twice: the plain use expands to the host's number, while #e keeps
// the spelling, so ENOENT yields its value and "ENOENT". The macro brings its own comma, so rows
// need no separator and any of them can drop out. Each row needs its #ifdef, because a name the
// host does not define would otherwise break the build. The numbers need not rise from row to row:
// on Linux EDEADLK is 35 and stands before ENOMEM, which is 12.
const ErrnoName ERRNO_NAMES[] = {
#ifdef EPERM
    ERRNO_NAME(EPERM)
#endif
#ifdef ENOENT
    ERRNO_NAME(ENOENT)
#endif
#ifdef ESRCH
    ERRNO_NAME(ESRCH)
#endif
#ifdef EINTR
    ERRNO_NAME(EINTR)
#endif
#ifdef EIO
    ERRNO_NAME(EIO)
#endif
#ifdef ENXIO
    ERRNO_NAME(ENXIO)
#endif
#ifdef E2BIG
    ERRNO_NAME(E2BIG)
#endif
#ifdef ENOEXEC
    ERRNO_NAME(ENOEXEC)
#endif
#ifdef EBADF
    ERRNO_NAME(EBADF)
#endif
#ifdef ECHILD
    ERRNO_NAME(ECHILD)
#endif
#ifdef EDEADLK
    ERRNO_NAME(EDEADLK)
#endif
#ifdef ENOMEM
    ERRNO_NAME(ENOMEM)
#endif
#ifdef EACCES
    ERRNO_NAME(EACCES)
#endif
#ifdef EFAULT
    ERRNO_NAME(EFAULT)
#endif
#ifdef ENOTBLK
    ERRNO_NAME(ENOTBLK)
#endif
#ifdef EBUSY
    ERRNO_NAME(EBUSY)
#endif
#ifdef EEXIST
    ERRNO_NAME(EEXIST)
#endif
#ifdef EXDEV
    ERRNO_NAME(EXDEV)
#endif
#ifdef ENODEV
    ERRNO_NAME(ENODEV)
#endif
#ifdef ENOTDIR
    ERRNO_NAME(ENOTDIR)
#endif
#ifdef EISDIR
    ERRNO_NAME(EISDIR)
#endif
#ifdef EINVAL
    ERRNO_NAME(EINVAL)
#endif
#ifdef ENFILE
    ERRNO_NAME(ENFILE)
#endif
#ifdef EMFILE
    ERRNO_NAME(EMFILE)
#endif
#ifdef ENOTTY
    ERRNO_NAME(ENOTTY)
#endif
#ifdef ETXTBSY
    ERRNO_NAME(ETXTBSY)
#endif
#ifdef EFBIG
    ERRNO_NAME(EFBIG)
#endif
#ifdef ENOSPC
    ERRNO_NAME(ENOSPC)
#endif
#ifdef ESPIPE
    ERRNO_NAME(ESPIPE)
#endif
#ifdef EROFS
    ERRNO_NAME(EROFS)
#endif
#ifdef EMLINK
    ERRNO_NAME(EMLINK)
#endif
#ifdef EPIPE
    ERRNO_NAME(EPIPE)
#endif
#ifdef EDOM
    ERRNO_NAME(EDOM)
#endif
#ifdef ERANGE
    ERRNO_NAME(ERANGE)
#endif
#ifdef EAGAIN
    ERRNO_NAME(EAGAIN)
#endif
#ifdef EINPROGRESS
    ERRNO_NAME(EINPROGRESS)
#endif
#ifdef EALREADY
    ERRNO_NAME(EALREADY)
#endif
#ifdef ENOTSOCK
    ERRNO_NAME(ENOTSOCK)
#endif
#ifdef EDESTADDRREQ
    ERRNO_NAME(EDESTADDRREQ)
#endif
#ifdef EMSGSIZE
    ERRNO_NAME(EMSGSIZE)
#endif
#ifdef EPROTOTYPE
    ERRNO_NAME(EPROTOTYPE)
#endif
#ifdef ENOPROTOOPT
    ERRNO_NAME(ENOPROTOOPT)
#endif
#ifdef EPROTONOSUPPORT
    ERRNO_NAME(EPROTONOSUPPORT)
#endif
#ifdef ESOCKTNOSUPPORT
    ERRNO_NAME(ESOCKTNOSUPPORT)
#endif
#ifdef ENOTSUP
    ERRNO_NAME(ENOTSUP)
#endif
#ifdef EPFNOSUPPORT
    ERRNO_NAME(EPFNOSUPPORT)
#endif
#ifdef EAFNOSUPPORT
    ERRNO_NAME(EAFNOSUPPORT)
#endif
#ifdef EADDRINUSE
    ERRNO_NAME(EADDRINUSE)
#endif
#ifdef EADDRNOTAVAIL
    ERRNO_NAME(EADDRNOTAVAIL)
#endif
#ifdef ENETDOWN
    ERRNO_NAME(ENETDOWN)
#endif
#ifdef ENETUNREACH
    ERRNO_NAME(ENETUNREACH)
#endif
#ifdef ENETRESET
    ERRNO_NAME(ENETRESET)
#endif
#ifdef ECONNABORTED
    ERRNO_NAME(ECONNABORTED)
#endif
#ifdef ECONNRESET
    ERRNO_NAME(ECONNRESET)
#endif
#ifdef ENOBUFS
    ERRNO_NAME(ENOBUFS)
#endif
#ifdef EISCONN
    ERRNO_NAME(EISCONN)
#endif
#ifdef ENOTCONN
    ERRNO_NAME(ENOTCONN)
#endif
#ifdef ESHUTDOWN
    ERRNO_NAME(ESHUTDOWN)
#endif
#ifdef ETOOMANYREFS
    ERRNO_NAME(ETOOMANYREFS)
#endif
#ifdef ETIMEDOUT
    ERRNO_NAME(ETIMEDOUT)
#endif
#ifdef ECONNREFUSED
    ERRNO_NAME(ECONNREFUSED)
#endif
#ifdef ELOOP
    ERRNO_NAME(ELOOP)
#endif
#ifdef ENAMETOOLONG
    ERRNO_NAME(ENAMETOOLONG)
#endif
#ifdef EHOSTDOWN
    ERRNO_NAME(EHOSTDOWN)
#endif
#ifdef EHOSTUNREACH
    ERRNO_NAME(EHOSTUNREACH)
#endif
#ifdef ENOTEMPTY
    ERRNO_NAME(ENOTEMPTY)
#endif
#ifdef EPROCLIM
    ERRNO_NAME(EPROCLIM)
#endif
#ifdef EUSERS
    ERRNO_NAME(EUSERS)
#endif
#ifdef EDQUOT
    ERRNO_NAME(EDQUOT)
#endif
#ifdef ESTALE
    ERRNO_NAME(ESTALE)
#endif
#ifdef EREMOTE
    ERRNO_NAME(EREMOTE)
#endif
#ifdef EBADRPC
    ERRNO_NAME(EBADRPC)
#endif
#ifdef ERPCMISMATCH
    ERRNO_NAME(ERPCMISMATCH)
#endif
#ifdef EPROGUNAVAIL
    ERRNO_NAME(EPROGUNAVAIL)
#endif
#ifdef EPROGMISMATCH
    ERRNO_NAME(EPROGMISMATCH)
#endif
#ifdef EPROCUNAVAIL
    ERRNO_NAME(EPROCUNAVAIL)
#endif
#ifdef ENOLCK
    ERRNO_NAME(ENOLCK)
#endif
#ifdef ENOSYS
    ERRNO_NAME(ENOSYS)
#endif
#ifdef EFTYPE
    ERRNO_NAME(EFTYPE)
#endif
#ifdef EAUTH
    ERRNO_NAME(EAUTH)
#endif
#ifdef ENEEDAUTH
    ERRNO_NAME(ENEEDAUTH)
#endif
#ifdef EPWROFF
    ERRNO_NAME(EPWROFF)
#endif
#ifdef EDEVERR
    ERRNO_NAME(EDEVERR)
#endif
#ifdef EOVERFLOW
    ERRNO_NAME(EOVERFLOW)
#endif
#ifdef EBADEXEC
    ERRNO_NAME(EBADEXEC)
#endif
#ifdef EBADARCH
    ERRNO_NAME(EBADARCH)
#endif
#ifdef ESHLIBVERS
    ERRNO_NAME(ESHLIBVERS)
#endif
#ifdef EBADMACHO
    ERRNO_NAME(EBADMACHO)
#endif
#ifdef ECANCELED
    ERRNO_NAME(ECANCELED)
#endif
#ifdef EIDRM
    ERRNO_NAME(EIDRM)
#endif
#ifdef ENOMSG
    ERRNO_NAME(ENOMSG)
#endif
#ifdef EILSEQ
    ERRNO_NAME(EILSEQ)
#endif
#ifdef ENOATTR
    ERRNO_NAME(ENOATTR)
#endif
#ifdef EBADMSG
    ERRNO_NAME(EBADMSG)
#endif
#ifdef EMULTIHOP
    ERRNO_NAME(EMULTIHOP)
#endif
#ifdef ENODATA
    ERRNO_NAME(ENODATA)
#endif
#ifdef ENOLINK
    ERRNO_NAME(ENOLINK)
#endif
#ifdef ENOSR
    ERRNO_NAME(ENOSR)
#endif
#ifdef ENOSTR
    ERRNO_NAME(ENOSTR)
#endif
#ifdef EPROTO
    ERRNO_NAME(EPROTO)
#endif
#ifdef ETIME
    ERRNO_NAME(ETIME)
#endif
#ifdef EOPNOTSUPP
    ERRNO_NAME(EOPNOTSUPP)
#endif
#ifdef ENOPOLICY
    ERRNO_NAME(ENOPOLICY)
#endif
#ifdef ENOTRECOVERABLE
    ERRNO_NAME(ENOTRECOVERABLE)
#endif
#ifdef EOWNERDEAD
    ERRNO_NAME(EOWNERDEAD)
#endif
#ifdef EQFULL
    ERRNO_NAME(EQFULL)
#endif
};
#undef ERRNO_NAME

}  // namespace

// Returns the macro name for e, or null when the table has no such value. Errno macros are
// positive, so 0 and negative values give null; a caller holding a negated code such as -ENOENT
// has to change its sign first.
const char* errnoname(int e) {
  // Scans from the top, because the host's numbers are not sorted and may have gaps, which rules
  // out a binary search or using e as an index. Scanning in table order is also what settles
  // shared values: on Linux 95 gives "ENOTSUP", since that row comes before EOPNOTSUPP.
  for (const ErrnoName& entry : ERRNO_NAMES) {
    if (entry.value == e) return entry.name;
  }
  // Callers must test for null before they print the result as a string; the number itself is then
  // the only thing left to show.
  return nullptr;
}
