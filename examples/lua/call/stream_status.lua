-- Reports of streams. When the voice bot ends a connected stream (it says
-- goodbye) the call is not asked for its next action: command 3 takes the
-- caller back to the menu. A stream that never connected has no id; its
-- call asks by itself.
local pbx = dofile("lua/pbx/lib.lua")
local id = pbx.field(jsonstr, "call_id") or ""
if pbx.field(jsonstr, "event") ~= "stopped" or
   (pbx.field(jsonstr, "stream_sid") or "") == "" or
   pbx.get(id, "step") ~= "bot_on" then
  return '{}'
end
pbx.set(id, "step", "menu")
local _, reply = curl_post("http://" .. pbx.api() .. "/pbx/modify",
                           '{"call_id":"' .. id .. '"}')
-- Status -1: the caller hung up, which ended the stream.
if reply and reply:match('"status"%s*:%s*0') then
  pbx.log(id, "voice bot ended, back to the menu")
end
return '{}'
