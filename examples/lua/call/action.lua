-- Play the welcome prompt once, then hang up. media/welcome.ulaw (raw
-- 8 kHz mu-law) is optional: without it the switch logs it and moves on.
local id = jsonstr:match('"call_id":"([^"]*)"') or ""
local key = "actions:" .. id
local n = tonumber(redis_cmd_get("GET", key) or "0")
redis_cmd_set("SET", key, tostring(n + 1))
redis_cmd_set("EXPIRE", key, "3600")
if n == 0 then
  return '{"action_id":1,"file":"media/welcome","loop":1}'
end
return '{"action_id":10}'
