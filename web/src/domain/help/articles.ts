// The help articles, carried inside the front end in the order they are
// shown: English for the "en" interface and Chinese for every other locale
// (the articles are written in these two languages only). A body holds one
// paragraph per line.

export type HelpLanguage = 'en' | 'zh'

interface Text {
	readonly category: string
	readonly title: string
	readonly body: string
}

export interface HelpArticle {
	readonly id: string
	readonly en: Text
	readonly zh: Text
}

const CONNECTION = { en: 'Connection & TUN', zh: '连接与 TUN' }
const SETTINGS = { en: 'Settings & privacy', zh: '设置与隐私' }
const SUBSCRIPTIONS = { en: 'Subscriptions & nodes', zh: '订阅与节点' }

function article(id: string, category: { en: string, zh: string }, en: [string, string[]], zh: [string, string[]]): HelpArticle {
	return {
		id,
		en: { category: category.en, title: en[0], body: en[1].join('\n') },
		zh: { category: category.zh, title: zh[0], body: zh[1].join('\n') },
	}
}

export const HELP_ARTICLES: readonly HelpArticle[] = [
	article('webrtc', CONNECTION, ['Why does WebRTC show my local public IP?', [
		'System and manual proxies do not capture UDP sent directly by browsers. Disconnect other VPNs, select TUN, verify service readiness, reconnect and reopen the test page. Detected STUN traffic takes priority over direct rules and uses the selected node; unsupported UDP does not fall back to direct. Installing the service alone does not activate TUN. No detected UDP address may mean the request was blocked, not that UDP connectivity succeeded.',
	]], ['WebRTC 检测显示本地 IP 怎么办？', [
		'系统代理和手动代理不会接管浏览器直接发出的 UDP。请断开其他 VPN，选择 TUN，确认服务已就绪后重新连接，再重新打开检测页面。识别出的 STUN 流量优先于直连规则，走所选节点；不支持的 UDP 不会回退为直连。仅安装服务并不会启用 TUN。检测不到 UDP 地址可能表示请求被拦截，而不代表 UDP 连通。',
	]]),
	article('runtime-logs', SETTINGS, ['Where are runtime logs stored?', [
		'The log page opens at the latest record; scrolling up pauses following. Logs are saved in the application log folder: ~/.local/state/dev.velmora.client/logs (under $XDG_STATE_HOME when it is set); Settings → Open log folder shows it in your file manager. TUN keeps separate core logs; repair the service after updating the client to enable the new collector. Logs may contain destinations and IPs; review before sharing.',
	]], ['运行日志保存在哪里？', [
		'日志页打开时定位到最新记录；向上滚动会暂停自动跟随。日志保存在应用日志文件夹：~/.local/state/dev.velmora.client/logs（设置了 $XDG_STATE_HOME 时位于其下）；在“设置 → 打开日志文件夹”可用文件管理器查看。TUN 的核心日志单独保存；更新客户端后请修复服务以启用新的日志收集。日志可能包含访问目标和 IP，分享前请先检查。',
	]]),
	article('start', SUBSCRIPTIONS, ['How do I get connected?', [
		'Open Subscriptions → Add subscription and enter a name and URL, or import a local configuration. Activate the subscription, choose a node and connect from Overview. Importing a configuration does not activate a paid plan; check expiry and remaining quota first.',
	]], ['怎样开始使用？', [
		'打开“订阅 → 添加订阅”，填写名称和 URL，或导入本地配置。启用该订阅，选择节点，然后在“概览”中连接。导入配置不会开通付费套餐；请先确认到期时间和剩余流量。',
	]]),
	article('refresh', SUBSCRIPTIONS, ['Why does refresh fail or usage remain unknown?', [
		'Check the subscription URL, network and plan status, then use the refresh button on the card. For local subscriptions, import an updated file. Missing usage or expiry metadata means the provider did not supply it, not a zero quota. Keep subscription URLs private.',
	]], ['刷新失败或卡片没有流量信息？', [
		'请检查订阅 URL、网络和套餐状态，然后点击卡片上的刷新按钮。本地订阅请导入更新后的文件。没有用量或到期信息表示服务商未提供，并不代表流量为零。请勿公开订阅 URL。',
	]]),
	article('latency', SUBSCRIPTIONS, ['How do tests and automatic selection work?', [
		'Test nodes on the Nodes page; results appear progressively and can be sorted by latency. Retry timeouts. Latency measures response time, not download bandwidth. Automatic selection uses periodic core tests and does not guarantee a fixed region or the highest throughput. Choose a node manually when you need a fixed exit.',
	]], ['节点检测与自动选择怎么用？', [
		'在“节点”页检测节点；结果会逐个显示，并可按延迟排序。超时的节点可以重试。延迟衡量的是响应时间，而不是下载带宽。自动选择依据核心的定期检测，不保证固定地区或最高速度。需要固定出口时请手动选择节点。',
	]]),
	article('mode', CONNECTION, ['Which connection mode should I use?', [
		'System proxy routes applications that follow the desktop proxy settings; on Linux Quenmoor sets GNOME’s proxy settings, and on other desktops you set the proxy yourself. Manual proxy starts a local port that you must configure in the target application. TUN routes traffic through a virtual interface and requires administrator authorization. Avoid simultaneous network takeover by multiple VPN or proxy apps.',
	]], ['系统代理、手动代理和 TUN 有什么区别？', [
		'系统代理接管遵循桌面代理设置的应用；在 Linux 上 Quenmoor 会修改 GNOME 的代理设置，其他桌面环境需自行设置代理。手动代理只开启一个本地端口，需要在目标应用中自行配置。TUN 通过虚拟网卡转发流量，需要管理员授权。请避免多个 VPN 或代理应用同时接管网络。',
	]]),
	article('tun', CONNECTION, ['How do I install, repair or uninstall the TUN service?', [
		'Select TUN mode in Settings, then open TUN service → Authorize installation and approve the system prompt (pkexec asks for an administrator password). Wait for Ready before connecting. Installation alone does not take over the network; connecting creates the virtual interface.',
		'Disconnect before checking, repairing or uninstalling the service. Uninstall requires confirmation and administrator authorization and keeps your subscriptions. If authorization is canceled, retry or use a regular proxy mode.',
	]], ['怎样安装、修复和卸载 TUN 服务？', [
		'在“设置”中选择 TUN 模式，然后打开“TUN 服务 → 授权安装”，并在系统提示中确认（pkexec 会要求输入管理员密码）。等到显示“就绪”后再连接。仅安装不会接管网络；连接时才会创建虚拟网卡。',
		'检查、修复或卸载服务前请先断开连接。卸载需要确认并经过管理员授权，不会删除你的订阅。如果取消了授权，可以重试，或改用普通代理模式。',
	]]),
	article('routes', CONNECTION, ['What do Rule and Global modes do?', [
		'The current Rule mode sends local-network and .cn traffic directly and other traffic through the selected node. Global mode uses the selected node for proxied requests. Global routing does not make System Proxy capture every application. Check mode, node and other proxy apps when a site fails.',
	]], ['规则模式与全局模式如何选择？', [
		'当前的规则模式让局域网和 .cn 流量直连，其他流量走所选节点。全局模式下被代理的请求都使用所选节点。全局路由并不会让系统代理接管所有应用。网站打不开时，请检查模式、节点以及其他代理应用。',
	]]),
	article('connections', CONNECTION, ['How do I read connections, speed and IP information?', [
		'Connections shows active/closed requests, traffic, speeds and routing chains, with filtering and close actions. Closing a connection can interrupt downloads, and applications may reconnect. These local statistics are not billing records.',
		'The bottom of Overview shows the exit IP, provider and approximate location. Queries use the proxy while connected and the direct network otherwise. Missing fields remain unknown. You can hide the IP, refresh manually or enable periodic refresh.',
	]], ['连接页、网速与 IP 信息怎么看？', [
		'“连接”页显示活动和已关闭的请求、流量、速度和路由链，可筛选或关闭连接。关闭连接可能中断下载，应用也可能重新连接。这些本地统计不是计费记录。',
		'“概览”底部显示出口 IP、服务商和大致位置。已连接时通过代理查询，否则使用直连网络。缺少的字段显示为未知。你可以隐藏 IP、手动刷新或开启定时刷新。',
	]]),
	article('network', SETTINGS, ['How do I configure ports, LAN sharing and shortcuts?', [
		'Save an unused proxy port between 1024 and 65535 in Settings. LAN sharing lets devices on the same network use this computer’s LAN IP and that port; enable it only on trusted networks.',
		'Enable global shortcuts, record key combinations and save; on Linux they work in X11 sessions. Change conflicting combinations. Start at login adds Quenmoor to your desktop’s autostart and launches it without automatically connecting.',
	]], ['端口、局域网代理和快捷键怎么设置？', [
		'在“设置”中保存一个 1024 到 65535 之间未被占用的代理端口。局域网共享允许同一网络中的设备通过本机的局域网 IP 和该端口使用代理；请只在可信网络中开启。',
		'开启全局快捷键，录制按键组合后保存；在 Linux 上快捷键仅在 X11 会话中可用。如有冲突请更换组合。开机启动会把 Quenmoor 加入桌面的自动启动项，启动后不会自动连接。',
	]]),
	article('notices', SETTINGS, ['Why are notifications missing, or the app still running after closing?', [
		'System notifications are shown by your desktop’s notification service. If no notification appears, check the desktop’s notification settings and Do Not Disturb. In-app messages remain available.',
		'Closing the window leaves Quenmoor in the tray and keeps the connection running. Disconnect to stop proxying, or quit using the tray menu. Starting Quenmoor again, or opening a quenmoor://, clash:// or clashmeta:// link, brings up the existing window.',
	]], ['没有系统通知，关闭窗口后还在运行？', [
		'系统通知由桌面的通知服务显示。如果没有出现通知，请检查桌面的通知设置和勿扰模式。应用内消息仍然可以查看。',
		'关闭窗口后 Quenmoor 会留在托盘中，连接保持运行。要停止代理请断开连接，或通过托盘菜单退出。再次启动 Quenmoor，或打开 quenmoor://、clash://、clashmeta:// 链接，会显示已有的窗口。',
	]]),
	article('privacy', SETTINGS, ['What is saved, and how do I report a problem?', [
		'Subscriptions, node selection, connection mode, language, theme, window placement and preferences are stored locally, under ~/.local/share and ~/.config in folders named dev.velmora.client. Restarting does not automatically connect. Passwords and sign-in tokens are not persisted as a local cache. Subscription configurations may contain secrets; protect your user account.',
		'Check Logs and report the time, node name, mode and error. Redact subscription URLs, passwords, tokens and personal data in screenshots or logs. Updates are listed in Settings; verify source, platform, architecture and file checksum before installing.',
	]], ['缓存保存什么？如何反馈问题？', [
		'订阅、节点选择、连接模式、语言、主题、窗口位置和偏好设置都保存在本地，位于 ~/.local/share 和 ~/.config 下名为 dev.velmora.client 的文件夹中。重启后不会自动连接。密码和登录令牌不会作为本地缓存保存。订阅配置可能包含密钥，请保护好你的用户账户。',
		'请查看“日志”，并反馈时间、节点名称、模式和错误信息。在截图或日志中请隐去订阅 URL、密码、令牌和个人信息。更新会列在“设置”中；安装前请核对来源、平台、架构和文件校验值。',
	]]),
]

export const ALL_TOPICS = 'all'

// The articles exist in English and Chinese only: the Chinese interface reads
// the Chinese ones, every other language the English ones.
export function helpLanguage(locale: string): HelpLanguage {
	return locale === 'zh-CN' ? 'zh' : 'en'
}

// "all" followed by the categories in order of first appearance.
export function helpTopics(language: HelpLanguage): string[] {
	return [ALL_TOPICS, ...new Set(HELP_ARTICLES.map(item => item[language].category))]
}

function lower(text: string, locale: string): string {
	return text.toLocaleLowerCase(locale)
}

// The articles of a topic whose title and body hold the search text, in any
// case; the category itself is not searched.
export function filterArticles(language: HelpLanguage, locale: string, topic: string, search: string): HelpArticle[] {
	const needle = lower(search.trim(), locale)
	return HELP_ARTICLES.filter(item => {
		const text = item[language]
		return (topic === ALL_TOPICS || topic === text.category)
			&& lower(`${text.title} ${text.body}`, locale).includes(needle)
	})
}
