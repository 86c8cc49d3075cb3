-- The switch's configuration. Every key is optional. This example keeps
-- SIP, the control API and the STUN server on loopback: name your own
-- addresses and STUN server for a real deployment.
return [[{
  "http_listen": "127.0.0.1:5001",
  "udp_listen": "127.0.0.1:5060",
  "tcp_listen": "127.0.0.1:5060",
  "tls_listen": "127.0.0.1:5061",
  "rtp_start": 10000,
  "rtp_end": 12000,
  "stun_server": "stun:127.0.0.1:3478",
  "script_timeout": 30,
  "http_timeout": 30,
  "fastagi_timeout": 10,
  "http_allowed_origins": []
}]]
