import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'

import { inBrowserPage } from '@/bridge/host'
import type {
	ApprovalRequest,
	IncomingOffer,
	LanSettingsView,
	LocalDeviceView,
	PeerDevice,
	TransferRecord,
	TrustedDevice,
} from '@/bridge/types'
import type { Message } from '@/domain/i18n/message'
import { textSendable } from '@/domain/lan/composer'
import {
	applyProgress,
	applyTransfer,
	applyTransferList,
	dequeue,
	emptyLiveTransfers,
	enqueue,
	type LiveTransfers,
	offerId,
	pairId,
	textEffect,
} from '@/domain/lan/liveTransfers'
import { cursorBefore, mayHaveEarlier, withEarlierPage, withNewestPage } from '@/domain/lan/conversationPages'
import { historyItem, isTerminal, itemKey, type TimelineItem } from '@/domain/lan/records'
import { peerEntry, railGroups, trustChanged, type UnreadCounts, withConversationRead, withUnreadText } from '@/domain/lan/rail'
import { buildTimeline } from '@/domain/lan/timeline'
import { failureText } from '@/domain/nativeError'
import { isSetAsideAnswer, leftInStoreNotice, setAsideNotice } from '@/domain/setAside'
import { bridge } from '@/services/bridge'
import { clientSettings } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { notifier, type NoticeKind } from '@/services/notifier'
import { useI18nStore } from './i18n'
import { readOnlyState } from './readOnly'
import { announceKept } from './setAside'

// LAN sharing as the user sees it: this device, the devices nearby and
// paired, the open conversation, the transfers under way and the pairing
// requests and file offers waiting for an answer. The state outlives the
// LAN page: the shell listens from the start of the window, so that offers
// and pairing requests reach the user on whatever page is shown, and the
// transfers keep their progress while another page is open.

// A pairing request nobody answers is declined after this long (the peer
// gives up at the same time).
export const PAIR_ANSWER_MS = 30_000

export const useLanStore = defineStore('lan', () => {
	const local = ref<LocalDeviceView | null>(null)
	const settings = ref<LanSettingsView | null>(null)
	const devices = shallowRef<PeerDevice[]>([])
	const trusted = shallowRef<TrustedDevice[]>([])
	const currentPeer = ref('')
	const history = shallowRef<TimelineItem[]>([])
	// Whether the conversation may hold entries before the ones read.
	const earlierMayExist = ref(false)
	const unread = shallowRef<UnreadCounts>({})
	const loadingEarlier = ref(false)
	const transfers = shallowRef<LiveTransfers>(emptyLiveTransfers())
	const composerText = ref('')
	const loading = ref(false)
	const started = ref(false)
	const sending = ref(false)
	const adding = ref(false)
	const saving = ref(false)
	const responding = ref(false)
	const pairingFingerprint = ref('')
	const pairQueue = shallowRef<ApprovalRequest[]>([])
	const offerQueue = shallowRef<IncomingOffer[]>([])
	// Counts up whenever the open conversation should show its end.
	const scrollTick = ref(0)

	const groups = computed(() => railGroups(devices.value, trusted.value))
	const peer = computed(() => peerEntry(currentPeer.value, devices.value, trusted.value))
	const timeline = computed(() => buildTimeline(history.value, transfers.value.live, currentPeer.value))
	const canSend = computed(() => started.value && peer.value?.online === true)
	const textReady = computed(() => canSend.value && !sending.value && textSendable(composerText.value))
	const currentPair = computed(() => pairQueue.value[0] ?? null)
	const currentOffer = computed(() => offerQueue.value[0] ?? null)

	function notice(kind: NoticeKind, message: Message): void {
		void notifier.show({ kind, body: useI18nStore().tx(message) })
	}

	function failed(error: unknown): void {
		notice('error', failureText(error, 'native.lanError'))
	}

	// Said once a run: the entries are no longer listed, and the copy is
	// where the user finds them, or the store itself for those no copy
	// could hold.
	let setAsideTold = false
	function tellSetAside(view: LanSettingsView): void {
		if (!setAsideTold && (view.setAside !== undefined || view.leftInStore !== undefined)) {
			setAsideTold = true
			const messages: Message[] = []
			if (isSetAsideAnswer(view.setAside)) {
				messages.push(setAsideNotice(view.setAside))
			}
			if (isSetAsideAnswer(view.leftInStore)) {
				messages.push(leftInStoreNotice(view.leftInStore))
			}
			announceKept(messages)
		}
	}

	// Runs `work`, showing its failure; answers whether it succeeded.
	async function attempt(work: () => Promise<void>): Promise<boolean> {
		try {
			await work()
			return true
		} catch (error) {
			failed(error)
			return false
		}
	}

	// ---- events, for the whole life of the window ----

	let listening: Promise<void> | null = null
	let unlisteners: Array<() => void> = []
	let pairTimer: ReturnType<typeof setTimeout> | null = null
	let timedRequest = ''

	// The pairing request shown gets its own 30 seconds.
	function armPairTimer(): void {
		const shown = pairQueue.value[0]
		if (shown && shown.requestId === timedRequest) {
			return
		}
		if (pairTimer !== null) {
			clearTimeout(pairTimer)
			pairTimer = null
		}
		timedRequest = shown?.requestId ?? ''
		if (shown) {
			pairTimer = setTimeout(() => {
				pairTimer = null
				if (pairQueue.value[0]?.requestId === shown.requestId) {
					void respondPair(false)
				}
			}, PAIR_ANSWER_MS)
		}
	}

	function onTransfer(record: TransferRecord): void {
		const effect = applyTransfer(transfers.value, record, currentPeer.value)
		transfers.value = effect.next
		if (effect.reload) {
			void loadConversation()
		}
		if (effect.appended) {
			scrollTick.value++
		}
	}

	function ensureListening(): Promise<void> {
		listening ??= (async () => {
			const facade = await bridge()
			const subscriptions = await Promise.all([
				facade.lan.onDevices(list => {
					devices.value = Array.isArray(list) ? list : []
					// Paired or unpaired from the other side.
					if (trustChanged(devices.value, trusted.value)) {
						reloadTrusted().catch(() => undefined)
					}
				}),
				facade.lan.onPair(request => {
					pairQueue.value = enqueue(pairQueue.value, request, pairId)
					armPairTimer()
				}),
				facade.lan.onIncoming(offer => {
					offerQueue.value = enqueue(offerQueue.value, offer, offerId)
				}),
				facade.lan.onTransfer(onTransfer),
				facade.lan.onProgress(progress => {
					transfers.value = applyProgress(transfers.value, progress)
				}),
				facade.lan.onText(record => {
					if (textEffect(record, currentPeer.value) === 'reload') {
						void loadConversation()
					} else {
						unread.value = withUnreadText(unread.value, record.peerFingerprint)
						notice('info', 'lan.textReceived')
					}
				}),
			])
			unlisteners = subscriptions
		})().catch(error => {
			listening = null
			throw error
		})
		return listening
	}

	// Ends the listening and the pairing timer (the window goes away).
	function stopListening(): void {
		for (const stop of unlisteners) {
			stop()
		}
		unlisteners = []
		listening = null
		if (pairTimer !== null) {
			clearTimeout(pairTimer)
			pairTimer = null
		}
		timedRequest = ''
	}

	// ---- the start sequence and refresh ----

	async function reloadTrusted(): Promise<void> {
		const list = await (await bridge()).lan.listTrusted()
		trusted.value = Array.isArray(list) ? list : []
	}

	// Once the user has started sharing, it starts with every later launch;
	// the native side reads this flag from the stored preferences.
	async function rememberAutostart(): Promise<void> {
		try {
			const settingsStore = clientSettings()
			const stored = await settingsStore.get('preferences')
			const record = typeof stored === 'object' && stored !== null && !Array.isArray(stored)
				? stored as Record<string, unknown>
				: { version: 1 }
			if (record.lanAutostart !== true) {
				await settingsStore.set('preferences', { ...record, lanAutostart: true })
			}
		} catch {
			// Sharing runs now; only the next launch will not start it.
		}
	}

	let starting: Promise<void> | null = null

	// Starts the service and reads what the page shows. Once started, later
	// calls (the page shown again) read it all again; the service answers a
	// start while running with nothing.
	function start(): Promise<void> {
		starting ??= (async () => {
			loading.value = true
			try {
				const facade = await bridge()
				await facade.lan.start()
				const [device, view, list] = await Promise.all([
					facade.lan.getLocalDevice(), facade.lan.getSettings(), facade.lan.listTransfers(),
				])
				local.value = device
				settings.value = view
				tellSetAside(view)
				transfers.value = applyTransferList(transfers.value, Array.isArray(list) ? list : [])
				await reloadTrusted()
				await ensureListening()
				await facade.lan.refreshDevices()
				facade.lan.scanSubnet().catch(() => undefined)
				if (!started.value) {
					void rememberAutostart()
				}
				started.value = true
				if (currentPeer.value) {
					void loadConversation()
				}
			} catch (error) {
				failed(error)
			} finally {
				loading.value = false
				starting = null
			}
		})()
		return starting
	}

	async function refresh(): Promise<void> {
		if (loading.value) {
			return
		}
		if (!started.value) {
			await start()
			return
		}
		loading.value = true
		try {
			const facade = await bridge()
			await facade.lan.refreshDevices()
			facade.lan.scanSubnet().catch(() => undefined)
			await reloadTrusted()
		} catch (error) {
			failed(error)
		} finally {
			loading.value = false
		}
	}

	// ---- the conversation ----

	async function loadConversation(): Promise<void> {
		const fingerprint = currentPeer.value
		if (!fingerprint) {
			return
		}
		try {
			const rows = await (await bridge()).lan.getConversation(fingerprint)
			if (currentPeer.value === fingerprint) {
				const page = (Array.isArray(rows) ? rows : []).map(historyItem)
				const shown = withNewestPage(history.value, page)
				// Earlier pages read before stay, and with them what is known
				// of the entries before them.
				if (shown.length === page.length) {
					earlierMayExist.value = mayHaveEarlier(page)
				}
				history.value = shown
				scrollTick.value++
			}
		} catch (error) {
			if (currentPeer.value === fingerprint) {
				failed(error)
			}
		}
	}

	// The page before the oldest entry shown.
	async function loadEarlier(): Promise<void> {
		const fingerprint = currentPeer.value
		const cursor = cursorBefore(history.value)
		if (!fingerprint || !cursor || loadingEarlier.value) {
			return
		}
		loadingEarlier.value = true
		try {
			const rows = await (await bridge()).lan.getConversation(fingerprint, cursor)
			if (currentPeer.value === fingerprint) {
				const page = (Array.isArray(rows) ? rows : []).map(historyItem)
				history.value = withEarlierPage(history.value, page)
				earlierMayExist.value = mayHaveEarlier(page)
			}
		} catch (error) {
			failed(error)
		} finally {
			loadingEarlier.value = false
		}
	}

	function selectPeer(fingerprint: string): void {
		if (fingerprint === currentPeer.value) {
			return
		}
		currentPeer.value = fingerprint
		unread.value = withConversationRead(unread.value, fingerprint)
		history.value = []
		earlierMayExist.value = false
		void loadConversation()
	}

	async function sendText(): Promise<void> {
		const fingerprint = currentPeer.value
		const text = composerText.value
		if (sending.value || !canSend.value || !textSendable(text)) {
			return
		}
		sending.value = true
		try {
			await (await bridge()).lan.sendText(fingerprint, text)
			if (currentPeer.value === fingerprint && composerText.value === text) {
				composerText.value = ''
			}
			if (currentPeer.value === fingerprint) {
				void loadConversation()
			}
		} catch (error) {
			failed(error)
		} finally {
			sending.value = false
		}
	}

	let picking = false

	async function sendFiles(paths: string[]): Promise<void> {
		const fingerprint = currentPeer.value
		if (paths.length > 0 && fingerprint) {
			await (await bridge()).lan.sendFiles(fingerprint, paths)
		}
	}

	// The native file picker, then a send of what was chosen; one picker at a
	// time.
	async function pickAndSend(): Promise<void> {
		if (picking || !canSend.value) {
			return
		}
		picking = true
		try {
			await attempt(async () => {
				if (inBrowserPage) {
					throw new Error('app.filesNeedDesktop')
				}
				await sendFiles(await (await bridge()).lan.pickFiles())
			})
		} finally {
			picking = false
		}
	}

	// The files on the system clipboard, sent to the open conversation.
	async function sendClipboardFiles(): Promise<void> {
		if (picking || !canSend.value) {
			return
		}
		picking = true
		try {
			await attempt(async () => {
				const paths = await (await bridge()).lan.clipboardFiles()
				if (!Array.isArray(paths) || paths.length === 0) {
					notice('info', 'lan.noClipFiles')
					return
				}
				await sendFiles(paths)
			})
		} finally {
			picking = false
		}
	}

	function dropItem(item: TimelineItem): void {
		const key = itemKey(item)
		history.value = history.value.filter(entry => itemKey(entry) !== key)
	}

	async function deleteItem(item: TimelineItem): Promise<void> {
		const accepted = await confirmations.request({
			title: 'lan.delete', body: 'lan.deleteConfirm', confirmLabel: 'lan.delete', danger: true,
		})
		if (!accepted) {
			return
		}
		if (await attempt(async () => (await bridge()).lan.deleteFile(item.id, item.text === null ? item.savePath : null))) {
			dropItem(item)
			notice('success', 'lan.deleted')
		}
	}

	// A failed or cancelled send offered again: the old record goes (its file
	// stays), then the same text or file goes out as a new send.
	async function resend(item: TimelineItem): Promise<void> {
		const fingerprint = currentPeer.value
		if (!fingerprint || (item.text === null && !item.savePath)) {
			return
		}
		await attempt(async () => {
			const facade = await bridge()
			await facade.lan.deleteFile(item.id, null)
			dropItem(item)
			if (item.text !== null) {
				await facade.lan.sendText(fingerprint, item.text)
				void loadConversation()
			} else if (item.savePath) {
				await facade.lan.sendFiles(fingerprint, [item.savePath])
			}
		})
	}

	async function openItem(item: TimelineItem): Promise<void> {
		if (item.savePath && !item.live) {
			const path = item.savePath
			await attempt(async () => (await bridge()).lan.openPath(path))
		}
	}

	async function revealItem(item: TimelineItem): Promise<void> {
		if (item.savePath && !item.live) {
			const path = item.savePath
			await attempt(async () => (await bridge()).lan.revealPath(path))
		}
	}

	async function copyItem(item: TimelineItem): Promise<void> {
		if (item.text !== null) {
			const text = item.text
			if (await attempt(() => navigator.clipboard.writeText(text))) {
				notice('success', 'lan.textCopied')
			}
		} else if (item.savePath) {
			const path = item.savePath
			if (await attempt(async () => (await bridge()).lan.copyFileToClipboard(path))) {
				notice('success', 'lan.fileCopied')
			}
		}
	}

	// Pause, resume and cancel change nothing here: the "lan://transfer"
	// that follows does.
	async function control(action: 'pause' | 'resume' | 'cancel', task: string): Promise<void> {
		await attempt(async () => {
			const lan = (await bridge()).lan
			if (action === 'pause') {
				await lan.pauseTransfer(task)
			} else if (action === 'resume') {
				await lan.resumeTransfer(task)
			} else {
				await lan.cancelTransfer(task)
			}
		})
	}

	// ---- pairing ----

	async function pair(fingerprint: string): Promise<void> {
		if (pairingFingerprint.value || !started.value) {
			return
		}
		pairingFingerprint.value = fingerprint
		try {
			await (await bridge()).lan.pair(fingerprint)
			await reloadTrusted()
			notice('success', 'lan.paired')
			selectPeer(fingerprint)
		} catch (error) {
			failed(error)
		} finally {
			pairingFingerprint.value = ''
		}
	}

	async function unpair(fingerprint: string): Promise<void> {
		const accepted = await confirmations.request({
			title: 'lan.unpair', body: 'lan.unpairConfirm', confirmLabel: 'lan.unpair', danger: true,
		})
		if (!accepted) {
			return
		}
		await attempt(async () => {
			await (await bridge()).lan.unpair(fingerprint)
			await reloadTrusted()
			if (currentPeer.value === fingerprint) {
				currentPeer.value = ''
				history.value = []
			}
			notice('success', 'lan.unpaired')
		})
	}

	// ---- answers to the peers' requests (one at a time across both) ----

	async function respondPair(accept: boolean): Promise<void> {
		const request = pairQueue.value[0]
		if (!request || responding.value) {
			return
		}
		responding.value = true
		try {
			await (await bridge()).lan.respondPair(request.requestId, accept)
			pairQueue.value = dequeue(pairQueue.value, request.requestId, pairId)
			armPairTimer()
			if (accept) {
				// Accepting answers once the trust is stored: one read shows the peer.
				await reloadTrusted().catch(() => undefined)
				notice('success', 'lan.paired')
			}
		} catch (error) {
			failed(error)
		} finally {
			responding.value = false
		}
	}

	async function respondOffer(accept: boolean): Promise<void> {
		const offer = offerQueue.value[0]
		if (!offer || responding.value) {
			return
		}
		responding.value = true
		try {
			await (await bridge()).lan.respondIncoming(offer.taskId, accept, null)
			offerQueue.value = dequeue(offerQueue.value, offer.taskId, offerId)
		} catch (error) {
			failed(error)
		} finally {
			responding.value = false
		}
	}

	// ---- settings and adding by address ----

	async function saveSettings(draft: Pick<LanSettingsView, 'alias' | 'discoverable' | 'acceptIncoming' | 'autoAcceptTrusted'>): Promise<boolean> {
		const loaded = settings.value
		if (!loaded || saving.value || draft.alias.trim() === '') {
			return false
		}
		saving.value = true
		try {
			settings.value = await (await bridge()).lan.updateSettings({
				...loaded,
				alias: draft.alias.trim(),
				discoverable: draft.discoverable,
				acceptIncoming: draft.acceptIncoming,
				autoAcceptTrusted: draft.autoAcceptTrusted,
			})
			local.value = await (await bridge()).lan.getLocalDevice().catch(() => local.value)
			notice('success', 'lan.saved')
			return true
		} catch (error) {
			failed(error)
			return false
		} finally {
			saving.value = false
		}
	}

	async function addDevice(address: string): Promise<boolean> {
		const addr = address.trim()
		if (adding.value || addr === '') {
			return false
		}
		adding.value = true
		try {
			await (await bridge()).lan.addManualDevice(addr)
			notice('success', 'lan.added')
			return true
		} catch (error) {
			failed(error)
			return false
		} finally {
			adding.value = false
		}
	}

	// The composer's text stays writable: the conversation binds it as its draft.
	return Object.assign(readOnlyState({
		local, settings, devices, trusted, currentPeer, history, earlierMayExist, unread, loadingEarlier, transfers, loading, started,
		sending, adding, saving, responding, pairingFingerprint, pairQueue, offerQueue, scrollTick,
	}), {
		composerText, groups, peer, timeline, canSend, textReady, currentPair, currentOffer,
		ensureListening, stopListening, start, refresh, reloadTrusted, loadConversation, loadEarlier, selectPeer, sendText, pickAndSend,
		sendClipboardFiles, deleteItem, resend, openItem, revealItem, copyItem, control, pair, unpair, respondPair,
		respondOffer, saveSettings, addDevice, isTerminal,
	})
})
