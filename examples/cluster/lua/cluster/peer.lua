-- POST {"number":"100","proxy":"127.0.0.1:5060","id":1000}: Kamailio
-- becomes a peer channel for that number (control command 2, without a
-- registration), so that its INVITEs for the number are taken without a
-- digest challenge.
local number = jsonstr:match('"number"%s*:%s*"([%w%+%*#]+)"')
local proxy = jsonstr:match('"proxy"%s*:%s*"([%w%.:%-]+)"')
local id = tonumber(jsonstr:match('"id"%s*:%s*(%d+)'))
if not number or not proxy or not id then
  return '{}'
end
return string.format('{"script":2,"channel_id":%d,"register":0,' ..
  '"registrar":"sip:%s@%s","from":"sip:%s@%s"}',
  id, number, proxy, number, proxy)
