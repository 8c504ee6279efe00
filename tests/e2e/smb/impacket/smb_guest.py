"""Guest logins to the share under test, for the impacket scripts.

scripts/smb-conformance runs each script with SMB_PORT, SMB_SHARE and
SMB_ROOT (the served directory) set and this directory on the module path.
A script exits 0 when its test passes, 77 when it skips, else it fails.
"""

import os

from impacket import ntlm, smb3structs
from impacket.smbconnection import SMBConnection

DIALECTS = {
    "2.0.2": smb3structs.SMB2_DIALECT_002,
    "2.1": smb3structs.SMB2_DIALECT_21,
    "3.0": smb3structs.SMB2_DIALECT_30,
}

PORT = int(os.environ["SMB_PORT"])
SHARE = os.environ["SMB_SHARE"]
ROOT = os.environ["SMB_ROOT"]

# The server's NTLM challenge names no computer; impacket's NTLMv2 response
# reads that name unconditionally. An empty one stands in for it (the
# server checks no response: every login is a guest login).
_ntlmv2_response = ntlm.computeResponseNTLMv2


def _ntlmv2_response_without_names(flags, server_challenge, client_challenge, target_info, *args, **kwargs):
    pairs = ntlm.AV_PAIRS(target_info)
    if pairs[ntlm.NTLMSSP_AV_HOSTNAME] is None:
        pairs[ntlm.NTLMSSP_AV_HOSTNAME] = b""
        target_info = pairs.getData()
    return _ntlmv2_response(flags, server_challenge, client_challenge, target_info, *args, **kwargs)


ntlm.computeResponseNTLMv2 = _ntlmv2_response_without_names


def connect(dialect="3.0", timeout=30):
    """A guest session on the share's server at the dialect given.

    The server answers SMB2 negotiation only, so a dialect is always asked
    for (impacket would otherwise open with an SMB1 negotiate).
    """
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=PORT, preferredDialect=DIALECTS[dialect],
                         timeout=timeout)
    conn.login("", "")
    return conn
