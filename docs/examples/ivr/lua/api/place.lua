-- POST /api/place {"to","call_id","from","parent_call_id"}: command 1
-- places a call to "to" through the trunk, channel 9, ringing at most
-- 30 s, for the call named "parent_call_id" (if any).
local to = jsonstr:match('"to"%s*:%s*"([^"]*)"') or ""
local id = jsonstr:match('"call_id"%s*:%s*"([^"]*)"') or ""
local from = jsonstr:match('"from"%s*:%s*"([^"]*)"') or "ivr"
local parent = jsonstr:match('"parent_call_id"%s*:%s*"([^"]*)"')
return '{"script":1,"to":"' .. to .. '","call_id":"' .. id ..
  '","channel_id":9,"from":"sip:' .. from .. '@127.0.0.1","timeout":30' ..
  (parent and ',"parent_call_id":"' .. parent .. '"' or "") .. '}'
