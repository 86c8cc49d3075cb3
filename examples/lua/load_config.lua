-- The switch's configuration. Every key is optional; these are the defaults
-- spelt out, with SIP and the control API on loopback only.
return [[{
  "http_listen": "127.0.0.1:5001",
  "udp_listen": "127.0.0.1:5060",
  "tcp_listen": "127.0.0.1:5060",
  "tls_listen": "127.0.0.1:5061",
  "rtp_start": 10000,
  "rtp_end": 12000,
  "script_timeout": 30,
  "http_timeout": 30,
  "fastagi_timeout": 10,
  "http_allowed_origins": []
}]]
