-- Dialling an extension: place the second call to the user's channel
-- through the control API (command 1, run by pbx/place.lua); that call
-- bridges itself to the caller (step "bridge" of action.lua).
local pbx = dofile("lua/pbx/lib.lua")
local to = pbx.field(jsonstr, "to")
local a = pbx.field(jsonstr, "call_id") or ""
local from = pbx.plain(pbx.field(jsonstr, "from"))
-- A fresh dial: no ringback yet, no outcome known.
pbx.del(a, "ringback")
pbx.del(a, "unreachable")
local _, channel = pbx.user(to)
if not channel then
  pbx.log(a, "dial " .. tostring(to) .. ": no such user")
  pbx.set(a, "unreachable", "1")
  return '{"error":true}'
end
local b = pbx.new_id()
-- Set before the call is placed: its first request comes at once.
pbx.set(b, "step", "bridge")
pbx.set(b, "partner", a)
local body = string.format(
  '{"to":"%s","call_id":"%s","channel_id":%d,"from":"sip:%s@127.0.0.1",' ..
  '"timeout":%d,"parent_call_id":"%s"}', to, b, channel, from,
  pbx.ring_timeout, a)
local code, reply = curl_post("http://" .. pbx.api() .. "/pbx/place", body)
local status = reply and reply:match('"status"%s*:%s*(%-?%d+)')
if code ~= 0 or status ~= "0" then
  -- -1: the user has no registration now.
  pbx.log(a, "dial " .. to .. ": not placed (" .. tostring(status) .. ")")
  pbx.set(a, "unreachable", "1")
  return '{"error":true}'
end
return '{}'
