-- The next step of a call. Each run starts afresh, so the call's
-- progress is kept in the store under "ivr:<call id>".
local id = jsonstr:match('"call_id":"([^"]*)"')
if not id then return '{}' end
local key = "ivr:" .. id
local state = redis_cmd_get("GET", key)
local function set(s)
  redis_cmd_set("SET", key, s)
  redis_cmd_set("EXPIRE", key, "3600")
end

-- The second leg of a dial (lua/api/place.lua names it "b-<caller>"):
-- first it joins the caller; asked again, the caller has gone.
local caller = id:match("^b%-(.+)$")
if caller then
  if state then return '{"action_id":10}' end
  set("bridged")
  return '{"action_id":4,"bridge_call_id":"' .. caller .. '"}'
end

local menu = '{"action_id":2,"numDigits":1,"timeout":10}'
if not state then
  -- Listen for one key. A gather asks for the next step at once...
  set("listening")
  return menu
elseif state == "listening" then
  -- ... so the menu plays while it listens.
  set("prompted")
  return '{"action_id":1,"file":"media/menu"}'
elseif state == "prompted" then
  -- The menu has played out: nothing to do, the gather listens on.
  return '{}'
elseif state == "key" then
  -- lua/call/post.lua stored the gather's outcome.
  local digits = redis_cmd_get("GET", "ivr-digits:" .. id) or ""
  if digits == "2" then
    set("dialing")
    return '{"action_id":3,"to":"200"}'
  elseif digits == "10" then -- star: the menu again
    set("listening")
    return menu
  end
elseif state == "dialing" then
  -- lua/call/dial.lua placed the call: ringback until it answers.
  set("ringback")
  return '{"action_id":1,"file":"media/ringback","loop":12}'
end
-- No key or another key, the dial's end, or nobody answered.
set("done")
return '{"action_id":10}'
