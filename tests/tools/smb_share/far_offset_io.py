#!/usr/bin/python3
# Writes a few bytes at 1 GiB + 3 into a new file of the share through
# impacket, reads them back, and reads past the end of the file, which
# must answer STATUS_END_OF_FILE. Prints "ok" and exits 0 when all holds;
# otherwise says what differed and exits 1.
#
#   far_offset_io.py PORT SHARE NAME

import sys

from impacket import ntlm
from impacket.nt_errors import STATUS_END_OF_FILE
from impacket.smb3structs import SMB2_DIALECT_30
from impacket.smb3 import SessionError
from impacket.smbconnection import SMBConnection

FAR = (1 << 30) + 3
DATA = b"far away bytes"


def main():
    # The server's challenge names no host, which impacket's NTLMv2
    # response otherwise insists on; the guest login checks no response.
    ntlm.TEST_CASE = True
    port, share, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    # The server speaks no SMB1: the first negotiation is an SMB2 one.
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=SMB2_DIALECT_30)
    conn.login("", "")
    tree = conn.connectTree(share)
    fid = conn.createFile(tree, name)
    written = conn.writeFile(tree, fid, DATA, offset=FAR)
    if written != len(DATA):
        print("wrote %d bytes of %d" % (written, len(DATA)))
        return 1
    back = conn.readFile(tree, fid, offset=FAR, bytesToRead=len(DATA))
    if back != DATA:
        print("read back %r" % back)
        return 1
    # SMBConnection.readFile hides STATUS_END_OF_FILE as an empty read: the
    # protocol layer's read shows the status itself.
    try:
        past = conn.getSMBServer().read(tree, fid, FAR + len(DATA), 16)
        print("read past the end gave %r" % past)
        return 1
    except SessionError as error:
        if error.get_error_code() != STATUS_END_OF_FILE:
            print("read past the end answered 0x%08x" % error.get_error_code())
            return 1
    conn.closeFile(tree, fid)
    conn.logoff()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
