-- A call dials: place its second leg with control command 1, through
-- the control API (lua/api/place.lua). {"error":true} tells the switch
-- that the destination cannot be reached.
local to = jsonstr:match('"to":"([^"]*)"') or ""
local id = jsonstr:match('"call_id":"([^"]*)"') or ""
local from = jsonstr:match('"from":"([^"]*)"') or ""
local api = dofile("lua/load_config.lua"):match(
  '"http_listen"%s*:%s*"([^"]+)"') or "127.0.0.1:5001"
local err, body = curl_post("http://" .. api .. "/api/place",
  '{"to":"' .. to .. '","call_id":"b-' .. id .. '","from":"' .. from ..
  '","parent_call_id":"' .. id .. '"}')
if err ~= 0 or not body or not body:find('"status":0', 1, true) then
  return '{"error":true}'
end
return '{}'
