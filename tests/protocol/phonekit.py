"""Outside SIP programs for protocol tests: baresip as a phone.

baresip's configuration for a phone that dials one call from its command
line: G.711 only, its audio through aubridge, and what it decoded and
encoded written to WAV files in its folder (snd_path)."""

DIAL_CONFIG = """
sip_listen 127.0.0.1:{sip}
module_path /usr/lib/baresip/modules
module g711.so
module sndfile.so
module aubridge.so
module_app menu.so
module_app account.so
audio_player aubridge,out
audio_source aubridge,in
audio_alert aubridge,out
snd_path {dir}
rtp_ports {rtp}-{rtp_end}
"""
