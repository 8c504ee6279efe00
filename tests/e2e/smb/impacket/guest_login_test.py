"""A guest login at each dialect the server offers: the session is a guest
session at that dialect, the share is reached, and the tree and the session
end cleanly."""

import sys

import smb_guest

failures = []
for name, dialect in smb_guest.DIALECTS.items():
    conn = smb_guest.connect(name)
    if conn.getDialect() != dialect:
        failures.append("%s: dialect 0x%x negotiated" % (name, conn.getDialect()))
    if not conn.isGuestSession():
        failures.append("%s: not a guest session" % name)
    tree = conn.connectTree(smb_guest.SHARE)
    conn.disconnectTree(tree)
    conn.logoff()
    conn.close()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
