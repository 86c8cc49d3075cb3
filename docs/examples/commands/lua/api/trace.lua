-- POST /api/trace: command 5 writes the SIP messages of the next
-- 10 minutes to logs/sip_log_<UTC date>.log ("sip_log_ip" may narrow it
-- to one peer, "address:port", port 0 for any).
return '{"script":5,"sip_log_delay":600}'
