"""SRTP for protocol tests (RFC 3711): a Python peer's packet work, to
check what the switch sends on an encrypted leg and to send it packets of
its own."""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class Srtp:
    """One direction of AES_CM_128_HMAC_SHA1_80 (RFC 3711) from a master
    key and salt: enough to check what the switch sends and to send it
    packets of our own."""

    def __init__(self, key_salt):
        self.key, salt = key_salt[:16], key_salt[16:30]
        self.enc = self._derive(salt, 0, 16)
        self.auth = self._derive(salt, 1, 20)
        self.salt = self._derive(salt, 2, 14)

    def _ctr(self, key, iv, n):
        c = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        return c.update(b"\0" * n) + c.finalize()

    def _derive(self, salt, label, n):
        x = bytearray(salt + b"\0\0")
        x[7] ^= label
        return self._ctr(self.key, bytes(x), n)

    def _crypt(self, ssrc, index, data):
        iv = bytearray(self.salt + b"\0\0")
        for i, b in enumerate(struct.pack("!I", ssrc)):
            iv[4 + i] ^= b
        for i, b in enumerate(struct.pack("!Q", index)[2:]):
            iv[8 + i] ^= b
        ks = self._ctr(self.enc, bytes(iv), len(data))
        return bytes(a ^ b for a, b in zip(data, ks))

    def _tag(self, packet, roc=0):
        return hmac.new(self.auth, packet + struct.pack("!I", roc),
                        hashlib.sha1).digest()[:10]

    def protect(self, packet):
        seq, ssrc = struct.unpack("!H4xI", packet[2:12])
        out = packet[:12] + self._crypt(ssrc, seq, packet[12:])
        return out + self._tag(out)

    def unprotect(self, packet):
        """The plain packet, or None for a wrong tag (first ROC only)."""
        body, tag = packet[:-10], packet[-10:]
        if not hmac.compare_digest(self._tag(body), tag):
            return None
        seq, ssrc = struct.unpack("!H4xI", body[2:12])
        return body[:12] + self._crypt(ssrc, seq, body[12:])


def rtp(seq, payload, ssrc=0x4242):
    """A PCMU packet (payload type 0) of sequence number seq."""
    return struct.pack("!BBHII", 0x80, 0, seq, seq * 160, ssrc) + payload
