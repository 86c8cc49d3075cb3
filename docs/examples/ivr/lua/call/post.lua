-- The outcome of a gather or a dial. The next step is asked for once
-- this answer is in, so the state set here is what lua/call/action.lua
-- sees.
local id = jsonstr:match('"call_id":"([^"]*)"')
if not id then return '{}' end
if jsonstr:find('"dial_status"', 1, true) then
  redis_cmd_set("SET", "ivr:" .. id, "done")
else
  -- A gather: its keys, or none ("error":true).
  local digits = jsonstr:match('"digits":"([^"]*)"') or ""
  redis_cmd_set("SET", "ivr-digits:" .. id, digits)
  redis_cmd_set("EXPIRE", "ivr-digits:" .. id, "3600")
  redis_cmd_set("SET", "ivr:" .. id, "key")
end
redis_cmd_set("EXPIRE", "ivr:" .. id, "3600")
return '{}'
